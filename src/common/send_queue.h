// What a TCP socket still holds of the bytes written to it, not yet acknowledged by its peer.
#pragma once

#include <cstdint>

namespace rz {

// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet: a large write
// sits in the kernel's send buffer and leaves at the peer's pace long after the write returned,
// and while this drops the peer is taking them. 0 when the socket cannot tell (closed, not TCP).
int64_t UnacknowledgedBytes(int fd);

}  // namespace rz
