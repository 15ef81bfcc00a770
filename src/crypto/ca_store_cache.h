// Parsed CA bundles shared by every TLS connection of the process: a bundle is read and parsed
// once, and again only when its file changes, instead of on every new connection. A forked child
// starts with none of the parent's.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace rz::crypto {

// What tells one content of a CA file from another without reading it. The change time counts:
// a file rewritten in place at its former size with its modification time put back (`cp -p`, a
// restore) still gets a new one, which no user can set back.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  explicit FileVersion(const struct stat& info);
  bool operator==(const FileVersion& other) const;
  std::string Text() const;  // the same fields as text, for a key
};

// The version of the file at `path` now; nothing when it is gone or cannot be looked at.
std::optional<FileVersion> FileVersionOf(const std::string& path);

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
