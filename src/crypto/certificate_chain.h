// Certificate chains (signer first) and the ways to read them from PEM, PKCS#12 and files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/pem_blocks.h"
#include "crypto/x509_certificate.h"

namespace rz::crypto {

using X509CertificatesChain = std::vector<X509CertificatePtr>;

// The GetPem texts of the chain, one after the other (CR LF line ends); "" for an empty chain.
std::string CertificatesChainToPem(const X509CertificatesChain& chain);

// Every certificate of `text` (ReadPemCertificates), in text order. Raises EPEMFile for text that
// is not PEM, whose blocks are not whole, or with a certificate block that holds no certificate.
X509CertificatesChain LoadCertificatesFromPem(std::string_view text);

// The certificates of a text for a store: every certificate of it or none, as OpenSSL reads a CA
// file, never the ones before a block that cannot be read.
struct PemChain {
  X509CertificatesChain chain;  // the certificates (ReadPemCertificates), each once, in text order
  std::string fault;            // the block that cannot be read, and why; the chain is empty then
};
PemChain ReadChainFromPem(std::string_view text);

// The chain of ReadChainFromPem; its fault is logged as an error. Never raises: unreadable data
// gives an empty chain.
X509CertificatesChain ChainFromPem(std::string_view text);

// ChainFromPem of a file's content (missing file: empty chain), a fault logged with the file's
// name; each certificate remembers the file.
X509CertificatesChain ChainFromFile(const std::string& fileName);

// The chain of a certificate file's content: LoadCertificatesFromPem of a PEM text (LooksLikePem),
// else the PKCS#12 content opened with `password`.
X509CertificatesChain LoadCertificateChainData(std::string_view content, const SecretText& password);
// LoadCertificateChainData of a file; a missing file gives an empty chain.
X509CertificatesChain LoadCertificateChainFile(const std::string& fileName, const SecretText& password);

// The certificate then the CA certificates of PKCS#12 data; empty when it cannot be parsed.
X509CertificatesChain LoadCertificatesFromPkcs12(std::string_view data, const SecretText& password);

// The product's built-in code-signing certificate as PEM text.
std::string GetCodeSigningCertificatePem();

}  // namespace rz::crypto
