/*
 * Takes a file's device, inode, size and modification and change times from one stat, compares
 * them field by field, and writes them as colon-separated text; FileVersionOf gives nothing when
 * the stat fails.
 */
#include "common/file_version.h"

namespace rz {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Nanoseconds are not zero-padded: 5 s and 7 ns give "5.7", while 700000000 ns gives
// "5.700000000".
std::string TimeText(const timespec& at) { return std::to_string(at.tv_sec) + "." + std::to_string(at.tv_nsec); }

}  // namespace

FileVersion::FileVersion(const struct stat& info)
    : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim), changed(info.st_ctim) {}

bool FileVersion::operator==(const FileVersion& other) const {
  return SameFile(other) && size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

std::string FileVersion::Text() const {
  return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
         TimeText(modified) + ":" + TimeText(changed);
}

std::optional<FileVersion> FileVersionOf(const std::string& path) {
  struct stat info {};
  // stat follows a link, so this is the version of the file the link leads to.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileVersion(info);
}

}  // namespace rz
