// Turns under the service's rate limit.
#include "peercache/peer_cache_pace.h"

#include <algorithm>

namespace rz::peercache {
namespace {

// A round of every reply's turn lasts this share of a fetching peer's time-out of silence: the rest
// is margin for a loaded machine, whose threads may wait for the processor before their turn.
constexpr int kRoundPercentOfSilence = 40;
// Below this a turn costs more in its wake-up and its send than it carries. Turns this small come
// only when many replies share a low limit, and then lengthen a round by little.
constexpr size_t kLeastTurnBytes = 2048;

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

SharedPace::Clock::duration SharedPace::Span(size_t bytes) const {
  // Rounded up: the limit is never exceeded, however many turns there are.
  return std::chrono::microseconds((static_cast<int64_t>(bytes) * 1000000 + bytesPerSecond_ - 1) / bytesPerSecond_);
}

size_t SharedPace::BytesIn(Clock::duration span) const {
  const double seconds = std::chrono::duration<double>(span).count();
  return seconds <= 0 ? 0 : static_cast<size_t>(std::min(seconds * static_cast<double>(bytesPerSecond_), 1e15));
}

SharedPace::Turn SharedPace::Next(size_t most, Clock::time_point now, bool first) {
  if (!Limited() || most == 0) return {now, most, now};
  std::lock_guard<std::mutex> guard(lock_);
  if (first) {
    // Ahead of the turns given, which move on by its span: over any stretch the limit still holds,
    // ahead by one of the smallest turns per reply that came in.
    const size_t bytes = std::min(most, kLeastTurnBytes);
    next_ = std::max(next_, now) + Span(bytes);
    return {now, bytes, now + Span(bytes)};
  }
  const Clock::time_point at = std::max(next_, now);
  // Each reply under way has its share of the round, and no turn ends later than a round from now:
  // the next to ask then waits at most a round, however many replies came in meanwhile with
  // shares sized for fewer.
  const Clock::duration share = round_ / std::max(replies_, 1);
  const Clock::duration room = now + round_ - at;
  const size_t bytes = std::min(most, std::max(kLeastTurnBytes, BytesIn(std::min(share, room))));
  next_ = at + Span(bytes);
  return {at, bytes, next_};
}

}  // namespace rz::peercache
