// A TLS context's own certificate and chain from PEM text that our bounded reader read, so that
// OpenSSL never opens a caller's path itself.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace rz::crypto {

// The first certificate of the PEM text as the context's own, the ones after it as its chain
// (what SSL_CTX_use_certificate_chain_file does with a file), read by ReadPemCertificates. "" when
// done; else why not: the text holds no certificate, a damaged one, or blocks that are not whole.
std::string UseCertificateChain(SSL_CTX* context, std::string_view pem);

}  // namespace rz::crypto
