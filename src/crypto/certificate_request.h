// A new RSA client key and the certificate signing request that asks a server to certify it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "crypto/ossl.h"

namespace rz::crypto {

// The longest common name a certificate may carry, in characters.
constexpr size_t kMaxCommonNameLength = 64;

// True when `name` can be the common name of a certificate: not empty, valid UTF-8 and at most
// kMaxCommonNameLength characters.
bool FitsCommonName(std::string_view name);

struct ClientKeyRequest {
  std::string csrPem;     // the request, PEM
  SecretText privateKeyPem;  // the new key, PKCS#8 PEM encrypted with AES-256-CBC
};

// A new RSA key of 2048 bits. A fork waits for the step of it under way, not for the whole key
// (see crypto/openssl_fork.h); `betweenSteps`, when given, runs between two of its steps, outside
// the hold a fork waits for, and must not raise.
ossl::PkeyPtr MakeClientKey(const std::function<void()>& betweenSteps = {});

// Makes an RSA key of 2048 bits (MakeClientKey) and a SHA-256 signed request for it with subject CN=`commonName`,
// for TLS client use only. The key comes back encrypted under `keyPassword`, which must not be
// empty. A name that does not fit a certificate raises EPelkException.
ClientKeyRequest MakeClientKeyRequest(std::string_view commonName, const SecretText& keyPassword);

}  // namespace rz::crypto
