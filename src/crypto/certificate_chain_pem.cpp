// Loading a TLS context's certificate chain from PEM text.
#include "crypto/certificate_chain_pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/ossl.h"

namespace rz::crypto {

bool UseCertificateChain(SSL_CTX* context, const std::string& pem) {
  ossl::BioPtr bio = ossl::ReadBio(pem);
  if (!bio) return false;
  ossl::X509Ptr own(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!own || SSL_CTX_use_certificate(context, own.get()) != 1 || SSL_CTX_clear_chain_certs(context) != 1) return false;
  while (ossl::X509Ptr issuer{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(context, issuer.get()) != 1) return false;
    issuer.release();  // the context owns it now
  }
  // The end of the text shows as "no start line"; anything else is a damaged certificate.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return last == 0;
}

}  // namespace rz::crypto
