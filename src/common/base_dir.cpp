// The base-directory rule, shared by the loader (which needs it before anything is loaded) and
// the core.
#include "common/base_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/cmdline.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "common/paths.h"

namespace rz {
namespace {

// Read by threads that may still run while the process exits: never destroyed.
NoDestructor<ForkSafeMutex> cacheLock(AtFork::Wait);
NoDestructor<std::string> cachedBaseDir;

std::string Cached() {
  std::lock_guard<ForkSafeMutex> guard(*cacheLock);
  return *cachedBaseDir;
}

}  // namespace

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string GetBaseDir() {
  std::string cached = Cached();
  if (!cached.empty()) return cached;

  std::string fromOption = GetCmdParam("pelkbasedir", "", "");
  if (!fromOption.empty()) return fromOption;

  const char* fromEnvironment = std::getenv("PELKBASEDIR");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;

  std::string dir = ExtractFileDir(ExecutablePath());
  if (dir.ends_with("/bin")) dir = ExtractFileDir(dir);
  if (!DirectoryExists(MakePath({dir, "lib"}))) dir = "/opt/pelk";
  if (DirectoryExists(dir)) SetBaseDir(dir);
  return dir;
}

void SetBaseDir(const std::string& dir) {
  std::lock_guard<ForkSafeMutex> guard(*cacheLock);
  *cachedBaseDir = dir;
}

}  // namespace rz
