// The peer cache's folders: files named by their hash, a permanent folder kept as it is and a
// temporary one bounded in size and age.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace rz::peercache {

class PeerCacheStore {
 public:
  explicit PeerCacheStore(const PeerCacheSettings& settings);

  // The cached file of that hash (permanent folder first), a regular file; nothing otherwise.
  // Only hashes are looked up, never paths: any other text finds nothing.
  std::optional<std::string> Find(std::string_view hashHex) const;
  int64_t SizeOf(std::string_view hashHex) const;  // -1 when not held
  // Copies a verified file into the temporary folder under its hash, then applies the limits.
  bool Add(const std::string& file, std::string_view hashHex);
  // Drops a temporary copy found wrong (the permanent folder is the administrator's).
  void Discard(std::string_view hashHex);
  // Removes temporary files older than the age limit, then the oldest until under the size limit.
  void Purge();

 private:
  std::string permPath_;
  std::string tempPath_;
  int64_t tempMinBytes_;
  int64_t tempMaxBytes_;
  int64_t tempMaxAgeSeconds_;
  mutable std::mutex lock_;  // one Add or Purge at a time
};

// Copies a file's data into a new file `to` (which must not exist), in the kernel (a clone where
// the file system shares blocks); false on any failure.
bool CopyFileData(const std::string& from, const std::string& to);

}  // namespace rz::peercache
