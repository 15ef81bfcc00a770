// What a TCP socket still holds of the bytes written to it, and the one rule of every exchange with
// a deadline about the bytes it sends: they count once the peer has taken them.
#pragma once

#include <cstdint>

#include "common/net/arrival_deadline.h"

namespace rz {

// The bytes written to the TCP socket `fd` that its peer has not acknowledged yet: a large write
// sits in the kernel's send buffer and leaves at the peer's pace long after the write returned,
// and while this drops the peer is taking them. 0 when the socket cannot tell (closed, not TCP).
int64_t UnacknowledgedBytes(int fd);

// A request earns time as the peer takes it: the bytes written to a socket less what the socket
// still holds unacknowledged. A send buffer may swallow megabytes at once, which the peer then
// takes at the link's pace: those bytes earn nothing while they wait, and earn their time as they
// leave, also while the reply is awaited (the peer cannot answer before it has the whole request),
// and a queue that keeps dropping is no silence of the peer's. Every route that sends under a
// deadline counts what it sends through this: the transfer engine, its kept connection, the
// directory client with its socket, the peer-cache service's replies and the redirect listener's
// answer.
class RequestIntake {
 public:
  explicit RequestIntake(int fd = -1) : fd_(fd) {}

  // The socket the bytes leave on from now on; -1 when it is not known, and then what was written
  // counts as taken. What was counted stays counted.
  void Follow(int fd);
  // `bytes` more were handed to the socket.
  void Wrote(int64_t bytes) { written_ += bytes; }
  // All that was handed to the socket so far, for a writer that keeps the count itself: a count
  // that starts again from nought (a body sent again) credits nothing twice.
  void WrittenSoFar(int64_t bytes) { written_ = bytes; }

  // Asks the socket what it still holds; gives the bytes the peer took since the last call, each
  // byte counted once over the intake's life.
  int64_t Take();
  // Takes what the peer took since the last call and credits `deadline` with it; gives whether
  // the peer took any.
  bool Credit(ArrivalDeadline& deadline, ArrivalDeadline::Clock::time_point now) {
    const int64_t taken = Take();
    deadline.Arrived(taken, now);
    return taken > 0;
  }
  // Whether the socket held less at the last Take than at the one before: the peer was taking
  // bytes, even those of a body sent again that count no more.
  bool Drained() const { return drained_; }
  // What the socket held unacknowledged at the last Take: 0 once the peer had all it was given.
  int64_t Queued() const { return queued_; }

 private:
  int fd_;
  int64_t written_ = 0;
  int64_t queued_ = 0;   // as the socket told at the last Take
  int64_t counted_ = 0;  // the most that was taken by any Take
  bool drained_ = false;
};

}  // namespace rz
