// Sources folders and package files locked by their writers, and the leftovers of killed ones
// removed under the lock.
#include "packages/sources_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/files.h"
#include "packages/package_errors.h"

namespace rz::packages {

namespace {

[[noreturn]] void RefuseBusy(const std::string& what) {
  throw EPelkPackage(what + " is being written by another process or thread: try again once it is done");
}

FolderLock Taken(FolderLock lock, const std::string& what) {
  if (lock.Busy()) RefuseBusy(what);
  return lock;
}

}  // namespace

FolderLock LockSourcesFolder(const std::string& sourcesPath) {
  return Taken(FolderLock(sourcesPath), "Package sources folder " + sourcesPath);
}

FolderLock LockPackageFile(const std::string& path, const ZipReader& package) {
  FolderLock lock = Taken(FolderLock(package.Descriptor()), "Package file " + path);
  // A writer that put its new file in place and let go since this one opened the former: this one
  // would sign that former file and then be refused its rename.
  struct stat opened {}, now {};
  if (fstat(package.Descriptor(), &opened) == 0 &&
      (stat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino))
    RefuseBusy("Package file " + path);
  return lock;
}

void RemoveLeftoversOf(const std::string& sourcesPath, const std::vector<std::string>& names) {
  std::map<std::string, std::set<std::string, std::less<>>> leavesByFolder;
  for (const std::string& name : names) {
    size_t slash = name.rfind('/');
    leavesByFolder[slash == std::string::npos ? std::string() : name.substr(0, slash)].insert(
        name.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  for (const auto& [rel, leaves] : leavesByFolder) {
    UniqueFd folder = OpenFolderBelow(sourcesPath, rel);  // never through a link
    if (!folder) continue;
    std::vector<std::string> leftovers;
    {
      DirectoryListing listing(folder.Get());
      while (const dirent* entry = listing.Next()) {
        struct stat info {};
        if (leaves.count(AsideFileLeaf(entry->d_name)) &&
            fstatat(folder.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
          leftovers.emplace_back(entry->d_name);
      }
    }
    for (const std::string& leftover : leftovers) unlinkat(folder.Get(), leftover.c_str(), 0);
  }
}

}  // namespace rz::packages
