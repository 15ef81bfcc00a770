// A bound on the size of every file the process writes, for the scope: the way to make a write
// fail half way (as on a full disk) without a disk to fill.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace rz::test {

// Past the bound a write fails with EFBIG instead of the signal ending the process. Only the soft
// limit is lowered, so the former one comes back at the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t most) : former_(), formerSignal_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &former_);
    rlimit bounded = former_;
    bounded.rlim_cur = most;
    setrlimit(RLIMIT_FSIZE, &bounded);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &former_);
    std::signal(SIGXFSZ, formerSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit former_;
  void (*formerSignal_)(int);
};

}  // namespace rz::test
