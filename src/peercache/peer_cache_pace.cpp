// Turns under the service's rate limit.
#include "peercache/peer_cache_pace.h"

#include <algorithm>

namespace rz::peercache {
namespace {

// A round of every reply's turn lasts this share of a fetching peer's time-out of silence: the rest
// is margin for a loaded machine, whose threads may wait for the processor before their turn.
constexpr int kRoundPercentOfSilence = 40;
// Replies' first bytes may go at once for up to this share of the limit's time, over a round and
// within it. They go ahead of the turns given, which then begin later by as much: the turns leave
// them twice that share of a round, the most they take from the start of one turn to the next.
// Small, as the turns are that much shorter and more of them cost more wake-ups.
constexpr int kFirstBytesShare = 32;
// A reply's first bytes at once: its head and the start of its body, enough for a fetcher to see
// the body flow. Its next turn comes with the others'.
constexpr size_t kFirstBytes = 512;
// The longest a reply the service takes on waits for a turn, its first included, as a share of a
// fetching peer's time-out of silence: the turn under way when it came in, a turn of the least for
// each reply ahead of it, and the first bytes that go at once meanwhile. The rest is margin for a
// loaded machine, whose threads may wake late for their turns, and for the bytes on their way.
constexpr int kLongestWaitPercentOfSilence = 90;
// Below this a turn costs more in its wake-up and its send than it carries. Turns this small come
// only when many replies share a low limit or are late for their turns; a round of them is what
// bounds how many replies the service takes on. Less only when the limit carries less in a round.
constexpr size_t kLeastTurnBytes = 2048;
// How late a waiting reply's thread may wake for its turn and still have it begin when the limit
// allows, as a share of a round; the bytes of the turns after it may then go that much closer.
constexpr int kCatchUpShare = 8;
// A turn's bytes go at once, and so do first bytes and the turns a late thread catches up on: they
// are sized as for a round no longer than this, that of a fetcher's usual half-second time-out,
// however long the time-out makes the round, so that no second carries more than about a fifth
// over the limit. Under a longer time-out a reply then has several turns in a round.
constexpr std::chrono::milliseconds kLongestBurstRound(200);

std::chrono::steady_clock::duration BurstRound(std::chrono::steady_clock::duration round) {
  return std::min<std::chrono::steady_clock::duration>(round, kLongestBurstRound);
}

class SteadyClock : public PaceClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  void WaitUntil(std::condition_variable& turn, std::unique_lock<std::mutex>& guard,
                 Clock::time_point when) const override {
    if (when == Clock::time_point::max()) turn.wait(guard);
    else turn.wait_until(guard, when);
  }
};

// Made before any code runs and never destroyed: a service thread may read it while the process exits.
constinit const SteadyClock kSteadyClock;

}  // namespace

const PaceClock& PaceClock::Steady() { return kSteadyClock; }

SharedPace::SharedPace(int64_t bytesPerSecond, std::chrono::milliseconds silence, const PaceClock& clock)
    : clock_(clock),
      bytesPerSecond_(bytesPerSecond),
      // In the clock's own units: a time-out of a few milliseconds keeps its fractions.
      round_(Clock::duration(silence) * kRoundPercentOfSilence / 100),
      firstBytes_(round_ / kFirstBytesShare),
      turns_(round_ - 2 * firstBytes_),
      firstBytesAtOnce_(BurstRound(round_) / kFirstBytesShare),
      longestTurn_(BurstRound(round_) - 2 * firstBytesAtOnce_),
      catchUp_(BurstRound(round_) / kCatchUpShare),
      // However short the time-out, a lone reply's turns carry no more than a round allows.
      leastTurn_(Limited() ? std::clamp<size_t>(BytesIn(longestTurn_), 1, kLeastTurnBytes) : kLeastTurnBytes),
      // After the longest turn under way, first bytes at once may take their allowance and their
      // share of the rest.
      crowd_((Clock::duration(silence) * kLongestWaitPercentOfSilence / 100 - longestTurn_ - firstBytesAtOnce_) *
             (kFirstBytesShare - 1) / kFirstBytesShare),
      allowance_(firstBytesAtOnce_) {}

bool SharedPace::Holds(size_t replies) const {
  return !Limited() || replies <= 1 || Span(leastTurn_) * static_cast<int64_t>(replies) <= crowd_;
}

void SharedPace::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  for (Reply* reply : replies_) reply->turnNear_.notify_one();
}

SharedPace::Reply::Reply(SharedPace& pace, Clock::time_point now) : pace_(pace), heard_(now) {
  std::lock_guard<std::mutex> guard(pace_.lock_);
  // Among the others by when their clients last heard: a turn given since `now` was read is later.
  auto place = pace_.replies_.end();
  while (place != pace_.replies_.begin() && (*std::prev(place))->heard_ > now) --place;
  place_ = pace_.replies_.insert(place, this);
}

SharedPace::Reply::~Reply() {
  std::lock_guard<std::mutex> guard(pace_.lock_);
  pace_.replies_.erase(place_);
}

size_t SharedPace::Reply::Take(size_t most) {
  if (!pace_.Limited() || most == 0) return most;
  std::unique_lock<std::mutex> guard(pace_.lock_);
  for (;;) {
    if (pace_.stopped_) {
      waiting_ = false;
      return 0;
    }
    const Answer answer = pace_.AskHolding(*this, most, pace_.clock_.Now());
    if (answer.woken) answer.woken->turnNear_.notify_one();
    if (answer.bytes > 0) return answer.bytes;
    pace_.clock_.WaitUntil(turnNear_, guard, answer.askAgain);
  }
}

SharedPace::Answer SharedPace::Ask(Reply& reply, size_t most, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  return AskHolding(reply, most, now);
}

SharedPace::Answer SharedPace::AskHolding(Reply& reply, size_t most, Clock::time_point now) {
  if (!Limited() || most == 0) return {most, now, nullptr};
  // The reply waiting longest goes first, once the limit has carried what went before; the one
  // after it waits on the clock for that, and the others until a turn given tells them theirs is
  // next.
  if (!reply.waiting_) {
    reply.waiting_ = true;
    reply.asked_ = now;
  }
  Reply* first = NextWaiting();
  if (first == &reply && now >= next_) {
    // The turn begins when the limit has carried what went before, however late the thread of a
    // reply that was waiting for it woke: a loaded machine's few milliseconds at each turn would
    // otherwise add up over a round. A thread later than that was away, and the turns go on from
    // now.
    const Clock::time_point begins = std::max({next_, reply.asked_, now - catchUp_});
    const size_t bytes = TurnBytes(reply, most, begins);
    GiveTurn(reply, bytes, now, begins);
    return {bytes, now, NextWaiting()};
  }
  if (!reply.started_) {
    const size_t bytes = std::min(most, kFirstBytes);
    if (FirstBytesAtOnce(bytes, now)) {
      GiveTurn(reply, bytes, now, std::max(next_, now));
      // The reply that was waiting on the clock no longer does: the next takes over.
      return {bytes, now, first == &reply ? NextWaiting() : nullptr};
    }
  }
  return {0, first == &reply ? next_ : Clock::time_point::max(), nullptr};
}

size_t SharedPace::TurnBytes(const Reply& reply, size_t most, Clock::time_point begins) const {
  // Each reply under way has its share of the turns' time. And the others due before a time must
  // all begin by then, in the order they are due, one after another: the turn leaves each of them
  // a turn as long as its own. A reply late for its turn that is not waiting for it is busy with a
  // slow client of its own: the others do not make way for it, and it goes as soon as it asks.
  Clock::duration room = std::min(longestTurn_, turns_ / static_cast<int>(replies_.size()));
  int due = 0;
  for (const Reply* other : replies_) {
    const Clock::time_point when = other->heard_ + turns_;
    if (other == &reply || (when <= begins && !other->waiting_)) continue;
    ++due;
    room = std::min(room, std::max(when - begins, Clock::duration::zero()) / due);
  }
  // What is left after a turn of the room goes in a turn of its own, however small: in it too the
  // others would wait for bytes the round has no room for.
  return std::min(most, std::max(leastTurn_, BytesIn(room)));
}

bool SharedPace::FirstBytesAtOnce(size_t bytes, Clock::time_point now) {
  if (now > allowed_) {
    allowance_ = std::min(firstBytesAtOnce_, allowance_ + (now - allowed_) / kFirstBytesShare);
    allowed_ = now;
  }
  const Clock::duration span = Span(bytes);
  if (span > allowance_) return false;
  allowance_ -= span;
  return true;
}

void SharedPace::GiveTurn(Reply& reply, size_t bytes, Clock::time_point now, Clock::time_point begins) {
  // Counted against the limit after what went before: first bytes at once put the others' turns
  // back by as much.
  next_ = begins + Span(bytes);
  reply.started_ = true;
  reply.waiting_ = false;
  reply.heard_ = now;
  replies_.splice(replies_.end(), replies_, reply.place_);
}

SharedPace::Reply* SharedPace::NextWaiting() const {
  for (Reply* reply : replies_)
    if (reply->waiting_) return reply;
  return nullptr;
}

SharedPace::Clock::duration SharedPace::Span(size_t bytes) const {
  // Rounded up: however many turns there are, their spans add up to no less than the limit takes to
  // carry their bytes.
  return std::chrono::microseconds((static_cast<int64_t>(bytes) * 1000000 + bytesPerSecond_ - 1) / bytesPerSecond_);
}

size_t SharedPace::BytesIn(Clock::duration span) const {
  const double seconds = std::chrono::duration<double>(span).count();
  return seconds <= 0 ? 0 : static_cast<size_t>(std::min(seconds * static_cast<double>(bytesPerSecond_), 1e15));
}

}  // namespace rz::peercache
