// What a TCP socket still holds of the bytes written to it, and what its peer has taken of them.
#include "common/net/send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace rz {

int64_t UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

void RequestIntake::Follow(int fd) {
  if (fd == fd_) return;
  fd_ = fd;
  queued_ = 0;
  drained_ = false;
}

int64_t RequestIntake::Take() {
  const int64_t queued = UnacknowledgedBytes(fd_);
  drained_ = queued < queued_;
  queued_ = queued;
  // The queue may also hold bytes the writer did not count (a request's head, TLS framing).
  const int64_t taken = std::max<int64_t>(0, written_ - queued);
  const int64_t fresh = std::max<int64_t>(0, taken - counted_);
  counted_ = std::max(counted_, taken);
  return fresh;
}

}  // namespace rz
