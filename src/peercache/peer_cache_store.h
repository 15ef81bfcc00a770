// The peer cache's folders: files named by their hash, a permanent folder kept as it is and a
// temporary one bounded in size and age (optionally spread over sub-folders named by the hash's
// first two digits, for folders that hold many files).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/settings/settings.h"

namespace rz::peercache {

class PeerCacheStore {
 public:
  explicit PeerCacheStore(const PeerCacheSettings& settings);
  ~PeerCacheStore();  // waits for the copy in progress; queued ones are dropped
  PeerCacheStore(const PeerCacheStore&) = delete;
  PeerCacheStore& operator=(const PeerCacheStore&) = delete;

  // The cached file of that hash (permanent folder first), a regular file; nothing otherwise.
  // Only hashes are looked up, never paths: any other text finds nothing.
  std::optional<std::string> Find(std::string_view hashHex) const;
  int64_t SizeOf(std::string_view hashHex) const;  // -1 when not held
  // Where the temporary folder keeps the file of that hash.
  std::string TempPathOf(std::string_view hashHex) const;
  // Copies a verified file into the temporary folder under its hash, then applies the limits.
  bool Add(const std::string& file, std::string_view hashHex);
  // The same on a worker thread, so that the download that brought the file need not wait: the
  // copy is checked against the hash (the file may change meanwhile) before it takes its name.
  // False when the file is not one to cache.
  bool AddLater(const std::string& file, std::string_view hashHex);
  // Drops a temporary copy found wrong (the permanent folder is the administrator's).
  void Discard(std::string_view hashHex);
  // Removes temporary files older than the age limit, then the oldest until under the size limit.
  void Purge();

 private:
  std::string permPath_;
  std::string tempPath_;
  int64_t tempMinBytes_;
  int64_t permMinBytes_;
  bool tempSubFolders_;
  int64_t tempMaxBytes_;
  int64_t tempMaxAgeSeconds_;
  bool Cacheable(const std::string& file, std::string_view hashHex) const;
  bool CopyIn(const std::string& file, std::string_view hashHex, bool verify);
  void FillFromQueue();

  mutable std::mutex lock_;  // one copy or purge at a time
  std::mutex queueLock_;     // the members below
  std::condition_variable queued_;
  std::deque<std::pair<std::string, std::string>> queue_;  // file, hash
  bool stopping_ = false;
  std::thread worker_;  // started by the first AddLater
};

// What a copy of a file checked against its hash came to.
enum class CheckedCopy { kCopied, kNoSource, kWrongHash };

// Puts a copy of the regular file `from` at `to` by the one safe writer, the data copied in the
// kernel (a clone where the file system shares blocks); with hashHex, only when the copy has that
// hash. A copy that cannot be made (`to` cannot be written, `from` cannot be read) raises; `to`
// stays as it was unless the copy is made.
CheckedCopy CopyCheckedFile(const std::string& from, const std::string& to, ExistingLink link,
                            const std::string& hashHex);
// The same, any failure giving false (and a debug line in the log).
bool TryCopyFile(const std::string& from, const std::string& to, ExistingLink link, const std::string& hashHex = {});

}  // namespace rz::peercache
