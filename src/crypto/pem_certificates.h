// Certificates read from PEM text: pem_blocks decides where each block begins and ends, and
// OpenSSL decodes the bytes of each certificate block. Every reader of certificate text that the
// module is given or names goes through here, so that signing, verifying and the TLS stores see
// the same certificates in it. LDAP's default trust, when no CA file is named, is OpenSSL's own:
// it reads the system's bundle and certificate folder itself (ldap/tls_socket.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "crypto/pem_blocks.h"

namespace rz::crypto {

// "CERTIFICATE", its older name "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" (a certificate with
// OpenSSL's trust settings after it, which are kept): the blocks OpenSSL's own readers take as a
// certificate.
bool IsCertificateBlock(const PemBlock& block);

// The certificate of one certificate block; null when its bytes are no certificate. Only a
// "TRUSTED CERTIFICATE" has trust settings after its certificate; the other labels end with it.
ossl::X509Ptr DecodeCertificateBlock(const PemBlock& block);

struct PemCertificates {
  std::vector<ossl::X509Ptr> certificates;  // in text order, up to the fault
  std::string fault;  // the scan's fault, or the block whose bytes are no certificate; "" when none
};

// The certificate blocks of `text`, decoded; other blocks (keys, CRLs...) and text between blocks
// are passed over. Reading stops at the first fault, as a reader of a stream must.
PemCertificates ReadPemCertificates(std::string_view text);

// The first certificate of `text`, read as OpenSSL's reader of one certificate reads it (see
// PemReader::OneObject); null when it has none before a fault.
ossl::X509Ptr FirstPemCertificate(std::string_view text);

}  // namespace rz::crypto
