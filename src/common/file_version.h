// What a file was at one moment, told without reading it: to see later whether anything wrote to
// it since (a cached parse of it, a file rewritten from what was read of it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace rz {

// Which file it is, and the size and times it had. The change time counts: any write moves it,
// even one that leaves the size as it was and puts the modification time back (`cp -p`, a
// restore, `rsync -t --inplace`), and no user can set it back.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  FileVersion() = default;
  explicit FileVersion(const struct stat& info);
  bool SameFile(const FileVersion& other) const { return device == other.device && inode == other.inode; }
  bool operator==(const FileVersion& other) const;
  std::string Text() const;  // the same fields as text, for a key
};

// The version of the file at `path` now; nothing when it is gone or cannot be looked at.
std::optional<FileVersion> FileVersionOf(const std::string& path);

}  // namespace rz
