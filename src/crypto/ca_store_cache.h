// Parsed CA bundles shared by every TLS connection of the process: a bundle is read and parsed
// once, and again only when its file changes, instead of on every new connection. A forked child
// starts with none of the parent's.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace rz::crypto {

// A counted reference to the trust store of the CA file (the caller frees it with
// X509_STORE_free). Raises EPelkException when the file cannot be read, has a PEM block that
// cannot be read (naming it), or holds no certificate.
X509_STORE* GetCachedCAStore(const std::string& caFile);

// How many parsed bundles the cache keeps at most: a file rewritten or gone drops its own, and
// beyond these the least recently used goes.
constexpr size_t kKeptCAStores = 16;

// How many parsed bundles the cache holds now.
size_t CachedCAStoreCount();

}  // namespace rz::crypto
