// What a TCP socket still holds of the bytes written to it, not yet acknowledged by its peer.
#include "common/send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace rz {

int64_t UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

}  // namespace rz
