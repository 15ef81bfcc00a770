// Loading a TLS context's certificate chain from PEM text.
#include "crypto/certificate_chain_pem.h"

#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"

namespace rz::crypto {

std::string UseCertificateChain(SSL_CTX* context, std::string_view pem) {
  PemCertificates read = ReadPemCertificates(pem);
  if (!read.fault.empty()) return read.fault;
  if (read.certificates.empty()) return "The PEM text holds no certificate";
  if (SSL_CTX_use_certificate(context, read.certificates.front().get()) != 1 || SSL_CTX_clear_chain_certs(context) != 1)
    return ossl::TakeErrorText();
  for (size_t i = 1; i < read.certificates.size(); ++i) {
    if (SSL_CTX_add0_chain_cert(context, read.certificates[i].get()) != 1) return ossl::TakeErrorText();
    read.certificates[i].release();  // the context owns it now
  }
  return std::string();
}

}  // namespace rz::crypto
