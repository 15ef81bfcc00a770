// An exclusive lock of a folder, or of a file, for the span of an operation that rewrites it,
// held against other processes and against other threads of this one alike.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace rz {

// flock on the folder's own descriptor: there is no lock file to make, to leave behind or to keep
// out of what the folder holds, and the kernel drops the lock once the last descriptor of its
// open description is closed, which its process's end does however it ends. A flock belongs to
// one open file description: a folder's lock opens the folder anew, so two threads of a process
// exclude each other as two processes do. A file's lock is taken on the description its writer
// opened, through a copy of the writer's descriptor: it excludes every other opening of the file,
// in this process or another, and nothing that shares that description (the writer's own readers
// of the file). Either descriptor is made with O_CLOEXEC, so a program the process runs never
// holds the lock.
//
// A child forked meanwhile shares the open description and so the lock. The owner releases it by
// LOCK_UN, not by its last close, so a child that lives on keeps nothing locked; a child never
// releases its parent's lock (only the process that took it unlocks). Only a run killed while
// such a child lives on, before the child runs a program or ends, leaves the folder locked, until
// the child goes too: its writers are told it is busy meanwhile, not made to wait.
//
// The lock is taken at once or not at all: the writer that finds it held is told, never made to
// wait for another writer's run of unknown length. A folder whose file system has no such locks
// (some network file systems) is written unlocked, as it always was.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  // A file its writer has open, locked the same way through that open file (a copy of `fd`): a
  // writer that opens the file anew finds it busy. A writer that replaces the file by a rename
  // keeps the lock until it has read the file and put the new one in place.
  explicit FolderLock(int fd);
  FolderLock(FolderLock&& other) noexcept = default;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Another holder has the folder locked: nothing was taken.
  bool Busy() const noexcept { return busy_; }

 private:
  void Take(UniqueFd fd);

  UniqueFd fd_;  // valid while this process holds the lock
  pid_t owner_ = 0;
  bool busy_ = false;
};

}  // namespace rz
