// Folder locks: one holder at a time, among threads and processes alike, and a forked child never
// releases its parent's.
#include "common/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace rz {
namespace {

// Whether another process could take the lock of `folder` now.
bool FreeForAnotherProcess(const std::string& folder) {
  pid_t child = fork();
  if (child == 0) _exit(FolderLock(folder).Busy() ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FolderLock, OneHolderAtATimeAndAForkedChildNeverReleasesItsParents) {
  test::ScratchDir dir;
  const std::string folder = dir.Path().string();
  {
    FolderLock held(folder);
    ASSERT_FALSE(held.Busy());
    EXPECT_TRUE(FolderLock(folder).Busy());  // a second holder in this process, as another thread would be
    EXPECT_FALSE(FreeForAnotherProcess(folder));
    // A child forked while the lock is held drops its copy of the holder as it goes.
    pid_t child = fork();
    if (child == 0) {
      { FolderLock inherited = std::move(held); }
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(FreeForAnotherProcess(folder));
  }
  EXPECT_TRUE(FreeForAnotherProcess(folder));
  EXPECT_FALSE(FolderLock(dir / "missing").Busy());  // nothing to lock: the operation itself reports it
}

}  // namespace
}  // namespace rz
