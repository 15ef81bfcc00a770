// Refills under the service's rate limit.
#include "peercache/peer_cache_pace.h"

#include <algorithm>

namespace rz::peercache {
namespace {

using Clock = SharedPace::Clock;

// Bursts come a round apart, this share of a fetching peer's time-out of silence: the rest is
// margin for a loaded machine, whose threads may wait for the processor before their refill.
constexpr int kRoundPercentOfSilence = 40;
// Below this a refill costs more in its wake-up and its send than it carries.
constexpr size_t kLeastRefillBytes = 2048;
// The most a paced socket is given to hold: the share a reply has is fixed for this long, and a
// reply that joins finds the others ahead of the limit by no more than it.
constexpr Clock::duration kLongestHeld = std::chrono::milliseconds(1500);

Clock::duration Span(size_t bytes, int64_t perSecond) {
  // Rounded up: the limit is never exceeded, however many refills there are.
  return std::chrono::microseconds((static_cast<int64_t>(bytes) * 1000000 + perSecond - 1) / perSecond);
}

size_t BytesIn(Clock::duration span, int64_t perSecond) {
  const double seconds = std::chrono::duration<double>(span).count();
  return seconds <= 0 ? 0 : static_cast<size_t>(std::min(seconds * static_cast<double>(perSecond), 1e15));
}

}  // namespace

SharedPace::SharedPace(int64_t bytesPerSecond, std::chrono::milliseconds silence)
    : bytesPerSecond_(bytesPerSecond), round_(silence * kRoundPercentOfSilence / 100) {}

SharedPace::Reply::Reply(SharedPace& pace) : pace_(pace) {
  std::lock_guard<std::mutex> guard(pace_.lock_);
  ++pace_.replies_;
}

SharedPace::Reply::~Reply() {
  std::lock_guard<std::mutex> guard(pace_.lock_);
  --pace_.replies_;
}

int64_t SharedPace::Share() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::max<int64_t>(1, bytesPerSecond_ / std::max(replies_, 1));
}

SharedPace::Refill SharedPace::Reply::Next(size_t most, int64_t held, int64_t segment, Clock::time_point now) {
  if (!pace_.Limited() || most == 0) return {now, most, 0, false};
  const int64_t share = pace_.Share();
  // What the socket holds lasts `lasts` at the share: two thirds of it is a refill, and the third
  // still queued when the next is due covers a late wake-up. The kernel sends two segments at a
  // time at low rates, and waits their span before the next: that wait stays well within a round
  // (a loopback segment is 64 KiB), or the bytes go in bursts.
  const Clock::duration lasts = std::min(kLongestHeld, Span(static_cast<size_t>(std::max<int64_t>(held, 0)), share));
  const Clock::duration segments = Span(2 * static_cast<size_t>(std::max<int64_t>(segment, 1)), share);
  const bool kernel = held > 0 && lasts * 2 / 3 >= pace_.round_ && segments * 2 <= pace_.round_;
  const Clock::duration period = kernel ? lasts * 2 / 3 : pace_.round_;
  const Clock::duration ahead = kernel ? lasts / 3 : Clock::duration::zero();
  const Clock::time_point at = due_ == Clock::time_point{} ? now : std::max(now, due_ - ahead);
  const size_t bytes = std::min(most, std::max(kLeastRefillBytes, BytesIn(period, share)));
  due_ = std::max(due_, at) + Span(bytes, share);
  return {at, bytes, share, kernel};
}

}  // namespace rz::peercache
