// The peer cache's folders on disk.
#include "peercache/peer_cache_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "download/pelk_wget_direct.h"
#include "peercache/peer_cache_protocol.h"

namespace rz::peercache {
namespace {

// stat follows links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& path, struct stat& info) {
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

CheckedCopy CopyCheckedFile(const std::string& from, const std::string& to, ExistingLink link,
                            const std::string& hashHex) {
  // A source that cannot be opened gives kNoSource before anything is written at `to`.
  UniqueFd in = TryOpenRegularFile(from, kAnyFileSize);
  if (!in) return CheckedCopy::kNoSource;
  AtomicFileWriter writer(to, link);
  writer.CopyFrom(in.Get(), from);
  // The hash is checked on the writer's descriptor, that is on the copy itself, so a source that
  // changed during the copy is caught; returning before Commit leaves `to` as it was.
  if (!hashHex.empty() && !download::DescriptorHasHash(writer.Fd(), hashHex)) return CheckedCopy::kWrongHash;
  writer.Commit();
  return CheckedCopy::kCopied;
}

bool TryCopyFile(const std::string& from, const std::string& to, ExistingLink link, const std::string& hashHex) {
  try {
    // Only EPelkException is caught; kNoSource and kWrongHash both come out as false.
    return CopyCheckedFile(from, to, link, hashHex) == CheckedCopy::kCopied;
  } catch (const EPelkException& error) {
    LogFamilyNamed("peercache").Log(LogLevel::Debug, error.what());
    return false;
  }
}

// The int64_t widening comes before the multiplication so large settings do not overflow int: 100
// MB gives 104857600 bytes, 30 minutes gives 1800 seconds.
PeerCacheStore::PeerCacheStore(const PeerCacheSettings& settings)
    : permPath_(settings.CachePermPath),
      tempPath_(settings.CacheTempPath),
      tempMinBytes_(settings.CacheTempMinBytes),
      permMinBytes_(settings.CachePermMinBytes),
      tempSubFolders_(settings.Has(PeerCacheOption::CacheTempSubFolders)),
      tempMaxBytes_(int64_t{settings.CacheTempMaxMB} * 1048576),
      tempMaxAgeSeconds_(int64_t{settings.CacheTempMaxMin} * 60) {}

std::string PeerCacheStore::TempPathOf(std::string_view hashHex) const {
  std::string name = LowerHex(hashHex);
  // With sub-folders, hash "AB12…" is kept at <temp>/ab/ab12…; the name is lowered so either case
  // finds the same file.
  return tempSubFolders_ ? MakePath({tempPath_, name.substr(0, 2), name}) : MakePath({tempPath_, name});
}

std::optional<std::string> PeerCacheStore::Find(std::string_view hashHex) const {
  if (!IsHashHex(hashHex)) return std::nullopt;
  struct stat info {};
  // Files below the permanent folder's minimum are not worth a peer's request: not offered.
  if (!permPath_.empty()) {
    std::string path = MakePath({permPath_, LowerHex(hashHex)});
    if (IsRegularFile(path, info) && info.st_size >= permMinBytes_) return path;
  }
  if (!tempPath_.empty()) {
    std::string path = TempPathOf(hashHex);
    if (IsRegularFile(path, info)) return path;
  }
  return std::nullopt;
}

int64_t PeerCacheStore::SizeOf(std::string_view hashHex) const {
  std::optional<std::string> path = Find(hashHex);
  struct stat info {};
  // The file is statted a second time; when it went away in between, the result is -1.
  return path && IsRegularFile(*path, info) ? static_cast<int64_t>(info.st_size) : -1;
}

PeerCacheStore::~PeerCacheStore() {
  {
    // stopping_ is set under queueLock_ so the worker sees it on waking; a copy already under way
    // finishes before join returns.
    std::lock_guard<std::mutex> guard(queueLock_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool PeerCacheStore::Cacheable(const std::string& file, std::string_view hashHex) const {
  struct stat info {};
  // Needs a temporary folder, a hash-shaped name and a regular file of at least tempMinBytes_.
  return !tempPath_.empty() && IsHashHex(hashHex) && IsRegularFile(file, info) && info.st_size >= tempMinBytes_;
}

bool PeerCacheStore::Add(const std::string& file, std::string_view hashHex) {
  if (!Cacheable(file, hashHex)) return false;
  // A hash already held counts as added without copying; the copy is not verified, the caller's
  // file being taken as checked.
  return Find(hashHex) || CopyIn(file, hashHex, false);
}

bool PeerCacheStore::AddLater(const std::string& file, std::string_view hashHex) {
  if (!Cacheable(file, hashHex)) return false;
  if (Find(hashHex)) return true;
  std::lock_guard<std::mutex> guard(queueLock_);
  if (stopping_) return false;
  queue_.emplace_back(file, std::string(hashHex));
  // The worker is started on first use, under queueLock_, so only one is ever made.
  if (!worker_.joinable()) worker_ = std::thread([this] { FillFromQueue(); });
  queued_.notify_one();
  return true;
}

void PeerCacheStore::FillFromQueue() {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock<std::mutex> guard(queueLock_);
      queued_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // stopping_ is tested before the queue, so items still queued are dropped.
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    ParkIfExiting();  // see common/exit_phase.h
    // Looked up again: an earlier item or an Add may have cached the same hash meanwhile.
    if (!Find(item.second)) CopyIn(item.first, item.second, true);
  }
}

bool PeerCacheStore::CopyIn(const std::string& file, std::string_view hashHex, bool verify) {
  bool ok;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::string target = TempPathOf(hashHex);
    std::error_code error;
    // Errors are ignored here; a folder that could not be made makes the copy fail below.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    // A link in the way is the folder's own clutter: the copy takes its place.
    ok = TryCopyFile(file, target, ExistingLink::kReplace, verify ? std::string(hashHex) : std::string());
    if (!ok) LogFamilyNamed("peercache").Log(LogLevel::Warning, "Unable to copy " + file + " into the peer cache");
  }
  // Purge runs after lock_ is released, since it takes lock_ itself and std::mutex is not
  // recursive.
  Purge();
  return ok;
}

void PeerCacheStore::Discard(std::string_view hashHex) {
  if (!IsHashHex(hashHex) || tempPath_.empty()) return;
  // Failure to unlink, such as a file already gone, is ignored.
  unlink(TempPathOf(hashHex).c_str());
}

void PeerCacheStore::Purge() {
  std::lock_guard<std::mutex> guard(lock_);
  struct Entry {
    std::string path;
    int64_t size;
    int64_t time;
  };
  std::vector<Entry> entries;
  // Ages are measured against the files' modification times.
  const int64_t now = time(nullptr);
  // The hash-named regular files of the folder and of its sub-folders, no deeper; links are not
  // followed, and a sub-folder that cannot be read is passed over.
  std::vector<std::string> folders{tempPath_};
  // An index, not an iterator, since folders grows inside the loop; only entries of folders[0] are
  // added, so the walk goes one level deep.
  for (size_t i = 0; i < folders.size(); ++i) {
    DirectoryListing listing(folders[i]);
    while (const dirent* found = listing.Next()) {
      std::string path = MakePath({folders[i], found->d_name});
      struct stat info {};
      // lstat does not follow links: a link is neither a folder nor a regular file and is skipped
      // below.
      if (lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode) && i == 0) folders.push_back(path);  // the first is the folder itself
      // A copy on its way in, or one that a killed run left: only its age removes it.
      bool aside = IsHashHex(AsideFileLeaf(found->d_name));
      if (!(aside || IsHashHex(found->d_name)) || !S_ISREG(info.st_mode)) continue;
      // An age limit of 0 or less never removes anything.
      if (tempMaxAgeSeconds_ > 0 && now - info.st_mtime > tempMaxAgeSeconds_) {
        unlink(path.c_str());
        continue;
      }
      if (aside) continue;
      entries.push_back({path, static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtime)});
    }
  }
  // Only completed hash-named files count toward the size limit; aside copies are left to the age
  // rule.
  int64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  // Oldest first: with a limit of 100 and files of 60 (older) and 50 bytes, the total of 110 drops
  // the 60 and stops at 50; a limit of 0 or less removes nothing.
  for (const Entry& entry : entries) {
    if (tempMaxBytes_ <= 0 || total <= tempMaxBytes_) break;
    unlink(entry.path.c_str());
    total -= entry.size;
  }
}

}  // namespace rz::peercache
