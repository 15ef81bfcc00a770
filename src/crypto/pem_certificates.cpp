// Certificate blocks decoded by OpenSSL's DER decoder.
#include "crypto/pem_certificates.h"

#include <openssl/err.h>

namespace rz::crypto {

bool IsCertificateBlock(const PemBlock& block) {
  return block.label == "CERTIFICATE" || block.label == "X509 CERTIFICATE" || block.label == "TRUSTED CERTIFICATE";
}

ossl::X509Ptr DecodeCertificateBlock(const PemBlock& block) {
  const std::optional<std::string> der = block.Der();
  if (!der || der->empty()) return nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>(der->data());
  const auto length = static_cast<long>(der->size());
  OpenSslWork work;  // a fork waits for the decoding, not for the scan or a file read before it
  // The label decides, as in OpenSSL's readers of CA files: the trust settings of a "TRUSTED
  // CERTIFICATE" follow its certificate, while any bytes after a plain certificate are no part of
  // it, and read as trust settings they would refuse a certificate OpenSSL takes.
  ossl::X509Ptr certificate(block.label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &bytes, length)
                                                                 : d2i_X509(nullptr, &bytes, length));
  ERR_clear_error();
  return certificate;
}

PemCertificates ReadPemCertificates(std::string_view text) {
  PemScan scan = ScanPem(text);
  PemCertificates read;
  for (const PemBlock& block : scan.blocks) {
    if (!IsCertificateBlock(block)) continue;
    ossl::X509Ptr certificate = DecodeCertificateBlock(block);
    if (!certificate) {
      read.fault = "The PEM block \"-----BEGIN " + std::string(block.label) + "-----\" holds no certificate";
      return read;
    }
    read.certificates.push_back(std::move(certificate));
  }
  read.fault = std::move(scan.fault);
  return read;
}

ossl::X509Ptr FirstPemCertificate(std::string_view text) {
  for (const PemBlock& block : ScanPem(text, PemReader::OneObject).blocks)
    if (IsCertificateBlock(block)) return DecodeCertificateBlock(block);
  return nullptr;
}

}  // namespace rz::crypto
