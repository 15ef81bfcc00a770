// Folder locks by flock on the folder's descriptor.
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace rz {

FolderLock::FolderLock(const std::string& folder) {
  // A folder that cannot be opened is left for the operation itself to report.
  Take(UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

FolderLock::FolderLock(int fd) { Take(UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0))); }

void FolderLock::Take(UniqueFd fd) {
  if (!fd) return;
  int result;
  do {
    result = flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    busy_ = errno == EWOULDBLOCK;
    return;  // ENOLCK, EINVAL, EOPNOTSUPP: a file system without these locks
  }
  fd_ = std::move(fd);
  owner_ = getpid();
}

FolderLock::~FolderLock() {
  if (fd_ && owner_ == getpid()) flock(fd_.Get(), LOCK_UN);
}

}  // namespace rz
