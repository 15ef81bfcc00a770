// Temporary names and their clean-up. Names come from the kernel's random source, folders are
// made exclusively, and removal walks folders by descriptor so a link planted inside a folder
// cannot send the deletion elsewhere.
#include "common/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/random_text.h"
#include "common/unique_fd.h"

namespace rz {
namespace {

// Numbers the directory names; 0 until seeded. A forked child seeds its own, which would
// otherwise follow the parent's one for one.
std::atomic<uint32_t> temporaryCounter{0};
NoDestructor<ForkChildReset> reseedCounterInChild([] { temporaryCounter = 0; });

// What this process deletes at its end. A forked child starts with none: the parent's are the
// parent's to delete.
struct Registrations {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  ForkSafeMutex lock{AtFork::Wait, [this] {
    files.clear();
    dirs.clear();
  }};
};

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<Registrations> registrations;

Registrations& Registered() { return *registrations; }

std::string RandomNameCharacters(size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";  // 37 characters
  std::string name;
  while (name.size() < count) name += kAlphabet[RandomBelow(sizeof kAlphabet - 1)];
  return name;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Empties the folder open at `fd`; false when an entry could not be removed.
bool EmptyFolder(int fd) {
  std::vector<std::pair<std::string, bool>> entries;
  {
    DirectoryListing listing(fd);
    if (!listing) return false;
    while (const dirent* entry = listing.Next()) {
      struct stat info {};
      bool isDir = fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      entries.emplace_back(std::string(entry->d_name), isDir);
    }
  }  // closed before the sub-folders open
  bool complete = true;
  for (const auto& [name, isDir] : entries) {
    if (isDir) {
      UniqueFd inner(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner) complete &= EmptyFolder(inner.Get());
      complete &= unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
    } else {
      complete &= unlinkat(fd, name.c_str(), 0) == 0;
    }
  }
  return complete;
}

// True when a ".." component could lead the path out of the folder it starts with.
bool ClimbsUp(std::string_view path) {
  for (size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
    bool startsPart = at == 0 || path[at - 1] == '/';
    bool endsPart = at + 2 == path.size() || path[at + 2] == '/';
    if (startsPart && endsPart) return true;
  }
  return false;
}

}  // namespace

std::string UserConfigBaseDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config && *config ? std::string(config) : MakePath({HomeDir(), ".config"});
}

std::string GetUserConfigDir() { return MakePath({UserConfigBaseDir(), ApplicationName()}, true); }

std::string UserTempDirPath() { return MakePath({HomeDir(), ".local", "pelk", "tmp"}, true); }

std::string GetUserTempDir() {
  std::string dir = UserTempDirPath();
  if (DirectoryExists(dir)) return dir;
  // Each missing level is made for the owner only: names inside must not be listed by others.
  std::string partial;
  for (std::string_view level : {".local", "pelk", "tmp"}) {
    partial = MakePath({partial.empty() ? HomeDir() : partial, level});
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  }
  return DirectoryExists(dir) ? dir : std::string();
}

std::string UniqueTemporaryDirectoryName(std::string_view dir) {
  std::string folder = dir.empty() ? std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") : std::string(dir);
  folder = MakePath({folder}, true);
  if (temporaryCounter.load() == 0) {
    // Never 0, which marks the counter as not yet seeded.
    const uint32_t seed = 1 + RandomBelow(UINT32_MAX);
    uint32_t expected = 0;
    temporaryCounter.compare_exchange_strong(expected, seed);
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", ++temporaryCounter);
    std::string name = folder + hex + ".tmp";
    if (!DirectoryExists(name)) return name;
  }
  throw EPelkException("TemporaryDirectory failed");
}

std::string GetUniqueTempName(std::string_view suffix, std::string_view prefix, bool registerForCleanup,
                              bool createDir) {
  for (;;) {
    std::string name = MakePath({GetUserTempDir(), std::string(prefix) + RandomNameCharacters(8)}) + std::string(suffix);
    if (PathExists(name)) continue;
    if (createDir && mkdir(name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      if (registerForCleanup) RegisterTempDir(name);
      throw EPelkException("Cannot create folder " + name + ": " + std::strerror(errno));
    }
    if (registerForCleanup) RegisterTempDir(name);
    return name;
  }
}

void RegisterTempFile(const std::string& fileName) {
  Registrations& registered = Registered();
  std::lock_guard<ForkSafeMutex> guard(registered.lock);
  if (std::find(registered.files.begin(), registered.files.end(), fileName) == registered.files.end())
    registered.files.push_back(fileName);
}

void RegisterTempDir(const std::string& dirName) {
  Registrations& registered = Registered();
  std::lock_guard<ForkSafeMutex> guard(registered.lock);
  registered.dirs.push_back(dirName);
}

bool RemoveTree(const std::string& path) {
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return unlink(path.c_str()) == 0;  // a link or a file where the folder was
  bool complete = EmptyFolder(folder.Get());
  return rmdir(path.c_str()) == 0 && complete;
}

void DeleteTempFiles() {
  Registrations& registered = Registered();
  std::vector<std::string> files, dirs;
  {
    std::lock_guard<ForkSafeMutex> guard(registered.lock);
    files.swap(registered.files);
    dirs.swap(registered.dirs);
  }
  for (const std::string& file : files)
    if (FileExists(file)) unlink(file.c_str());
  if (dirs.empty()) return;
  // The path only: clean-up at exit must not create the folder.
  std::string userTemp = UserTempDirPath();
  for (const std::string& dir : dirs) {
    // Only what lies in our own temporary folder is ever deleted, whatever was registered.
    if (!dir.starts_with(userTemp) || ClimbsUp(dir)) continue;
    struct stat info {};
    if (lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) RemoveTree(dir);
  }
}

}  // namespace rz
