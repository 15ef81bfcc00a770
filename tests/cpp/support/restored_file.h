// A file given other content in place, at its size and with its times put back, as `cp -p`,
// `rsync -t --inplace` or a restore over it leaves it: only its change time tells.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace rz::test {

// Pads the shorter of two PEM texts with line ends, which a reader passes over after the last
// block, so that either can replace the other at the same size.
inline void PadToOneSize(std::string& one, std::string& other) {
  const size_t size = std::max(one.size(), other.size());
  one.resize(size, '\n');
  other.resize(size, '\n');
}

// Writes `text`, of the file's own size, into the file at `path` (the same inode), puts its access
// and modification times back, and returns once its change time has moved on, as it has for any
// rewrite that does not come within the clock's tick of the last one.
inline void RewriteInPlaceWithTimesKept(const std::string& path, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), text.size());
  struct stat after {};
  do {
    std::ofstream(path) << text;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace rz::test
