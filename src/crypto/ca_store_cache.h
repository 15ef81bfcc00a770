// Parsed CA bundles shared by every TLS connection of the process: a bundle is read and parsed
// once, and again only when its file changes, instead of on every new connection.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace rz::crypto {

// A counted reference to the trust store of the CA file (the caller frees it with
// X509_STORE_free). Raises EPelkException when the file cannot be read, has a PEM block that
// cannot be read (naming it), or holds no certificate.
X509_STORE* GetCachedCAStore(const std::string& caFile);

}  // namespace rz::crypto
