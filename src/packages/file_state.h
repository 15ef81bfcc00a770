// What a file was at one moment, to tell later whether anything wrote to it since.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace rz::packages {

// Which file an open file is, and the size and times it had: any write to it moves its change
// time, even one that leaves the size as it was and puts the modification time back.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileState Of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool SameFile(const FileState& other) const { return device == other.device && inode == other.inode; }
  bool operator==(const FileState& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return SameFile(other) && size == other.size && same(modified, other.modified) && same(changed, other.changed);
  }
};

}  // namespace rz::packages
