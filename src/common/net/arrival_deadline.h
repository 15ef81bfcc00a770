// The overall deadline of an exchange with a floor rate: it starts at the time-out and moves with
// the bytes that arrive, never with a size the peer announces, and a fast start banks no more than
// a bounded lead: a peer that announces a terabyte, or sends a burst and then a byte now and then,
// holds the caller for minutes, not years.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace rz {

// The slowest average a real link keeps (a branch office's line, shared and at its worst): the
// floor of every exchange that must let a large message through at any sound speed and still cut
// off a peer that trickles.
inline constexpr int64_t kSlowestLinkBytesPerSecond = 4096;

class ArrivalDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // How far ahead of now the bytes that came may push the deadline, beyond the time-out: a
  // legitimate transfer may slow below the floor for this long after a fast stretch.
  static constexpr std::chrono::seconds kMaxLead{120};

  // floorBytesPerSecond 0: the time-out alone bounds the exchange.
  ArrivalDeadline(int64_t timeoutMs, int64_t floorBytesPerSecond, Clock::time_point start = Clock::now())
      : deadline_(start + std::chrono::milliseconds(timeoutMs)),
        lead_(std::chrono::milliseconds(timeoutMs) + kMaxLead),
        floor_(floorBytesPerSecond) {}

  // Each byte that came gives the time it takes at the floor rate.
  void Arrived(int64_t bytes, Clock::time_point now) {
    if (floor_ <= 0 || bytes <= 0) return;
    // Bounded so that the product cannot overflow; the lead caps the sum anyway.
    const int64_t counted = std::min<int64_t>(bytes, int64_t{1} << 40);
    deadline_ = std::min(deadline_ + std::chrono::microseconds(counted * 1000000 / floor_), now + lead_);
  }
  // Time our own side held the exchange back (a rate limit of ours that the peer waited on) is no
  // silence of the peer's: the deadline moves on by it. What is left of it stays as it was, so a
  // passed deadline stays passed and the lead stays bounded.
  void Held(Clock::duration held) {
    if (held > Clock::duration::zero()) deadline_ += held;
  }
  bool Passed(Clock::time_point now) const { return now > deadline_; }
  Clock::time_point When() const { return deadline_; }

 private:
  Clock::time_point deadline_;
  std::chrono::microseconds lead_;
  int64_t floor_;
};

}  // namespace rz
