// A TLS context's own certificate and chain from PEM text that our bounded reader read, so that
// OpenSSL never opens a caller's path itself.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace rz::crypto {

// The first certificate of the PEM text as the context's own, the ones after it as its chain
// (what SSL_CTX_use_certificate_chain_file does with a file). False, with OpenSSL's error queue
// telling why, when the text holds no certificate or a damaged one.
bool UseCertificateChain(SSL_CTX* context, const std::string& pem);

}  // namespace rz::crypto
