// The service's own TLS identity: a key and a self-signed certificate made when it starts, and
// the SHA-256 of its public key, which travels in the authenticated answers and which the peers
// pin instead of trusting an authority.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/ossl.h"

namespace rz::peercache {

using SslContextPtr = std::unique_ptr<SSL_CTX, crypto::ossl::Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, crypto::ossl::Deleter<SSL, SSL_free>>;

class TlsIdentity {
 public:
  // Raises when OpenSSL cannot make the key or the certificate. With `kernelTls`, sessions hand
  // their encryption to the kernel where it offers TLS.
  explicit TlsIdentity(bool kernelTls = true);
  SSL_CTX* Context() const { return context_.get(); }
  const std::string& Pin() const { return pin_; }  // 32 raw bytes

 private:
  SslContextPtr context_;
  std::string pin_;
};

// The SHA-256 of a key's SubjectPublicKeyInfo, raw.
std::string PublicKeyPin(EVP_PKEY* key);
// "sha256//<base64>": how the HTTP client is told the key it must find.
std::string PinnedKeyText(std::string_view pin);

}  // namespace rz::peercache
