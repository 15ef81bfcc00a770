// Waits measured against a deadline, in the int milliseconds that poll() and the socket time-outs
// take: a long wait is clamped, never cut to its low bits, and the caller waits again until its
// deadline has passed.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace rz {

// Milliseconds from now to `deadline`, rounded up (a wait of 0 would not wait at all), from 0
// once it has passed to at most INT_MAX.
inline int WaitMsUntil(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Seconds given by a caller or a setting as the milliseconds of a time-out: 0 for none or less,
// at most INT_MAX.
inline int SecondsAsMs(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > INT_MAX / 1000) return INT_MAX;
  return static_cast<int>(seconds * 1000);
}

}  // namespace rz
