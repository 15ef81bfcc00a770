// The peer-cache service's one rate limit, shared by the replies under way: they take turns, one
// after another, each sending in its turn what the limit carries in it. Each turn costs a wake-up
// and a send whatever it carries, so turns are as long as a fetching peer's patience allows: a
// round of everyone's turn within its time-out of silence, not a fixed few milliseconds. But a
// turn's bytes go at once, so none is longer than a round of the usual time-out: under a longer
// one, a reply has several turns in a round, and no second carries much over the limit.
//
// Every byte a reply sends counts against the limit, its head and its first bytes too. A turn is
// sized when it begins, for the replies under way then, and the reply whose client has waited
// longest goes first: each is due a round after its client last heard from it, and a turn ends
// before the replies due next must begin. So while a round has room for them all, a reply under
// way waits at most a round for its next turn, also when a crowd comes in just before that turn.
// A reply's first bytes go at once, as a fetcher judges a reply by how soon its body flows, out of
// an allowance of the limit that each round keeps for them; when a crowd has spent it, a reply
// that comes in waits for its first turn as for any other, behind the replies under way.
//
// More replies than a round has room for each take turns of the least a turn carries, and their
// round lasts longer: the service takes on replies as long as such a round, after the turn under
// way when the last comes in, keeps every client's silence, its wait for its first bytes included,
// within the fetcher's time-out with a margin for a loaded machine. A lone reply is always taken
// on: its turns are made small enough for that time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace rz::peercache {

// Where a pace reads the time and waits for it: the steady clock, or a clock of a test's own, on
// which a loaded machine's late threads take no time.
class PaceClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual Clock::time_point Now() const = 0;
  // Waits on `turn`, whose mutex `guard` holds, until this clock reaches `when` (max: until
  // notified); it may return sooner.
  virtual void WaitUntil(std::condition_variable& turn, std::unique_lock<std::mutex>& guard,
                         Clock::time_point when) const = 0;
  static const PaceClock& Steady();

 protected:
  ~PaceClock() = default;  // never owned through this type: the steady one lives for good
};

class SharedPace {
 public:
  using Clock = PaceClock::Clock;

  // `bytesPerSecond` 0 or less: no limit. A client waits for the others' turns between its own
  // bytes; `silence` is how long a fetching peer bears that before it gives up, and a round of
  // every reply's turn stays well within it.
  SharedPace(int64_t bytesPerSecond, std::chrono::milliseconds silence, const PaceClock& clock = PaceClock::Steady());

  bool Limited() const { return bytesPerSecond_ > 0; }
  // Whether `replies` under way, each taking turns of the least a turn carries after the turn under
  // way, all hear from the service within a fetcher's time-out: past that some client would bear a
  // longer silence, its first bytes' included. Always for one reply, and without a limit.
  bool Holds(size_t replies) const;
  // The service stops: every reply waiting for a turn, and every one that asks from now on, gets
  // none.
  void Stop();

  // A reply under way for as long as it lives: the replies share each round. It comes in `now`.
  class Reply {
   public:
    explicit Reply(SharedPace& pace) : Reply(pace, pace.clock_.Now()) {}
    Reply(SharedPace& pace, Clock::time_point now);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Waits for the reply's next turn and gives the bytes it carries, at most `most`; 0 once the
    // service stops. Without a limit, `most` at once.
    size_t Take(size_t most);

   private:
    friend class SharedPace;
    SharedPace& pace_;
    std::list<Reply*>::iterator place_;  // in the pace's replies, by when their clients last heard
    Clock::time_point heard_;            // when its client last heard from it: it is due a round later
    bool started_ = false;               // has had a turn
    bool waiting_ = false;               // asked for its next turn, not given it yet
    Clock::time_point asked_;            // when it asked for it
    std::condition_variable turnNear_;   // its turn may have come
  };

  // What a reply that asks at `now` for a turn of at most `most` bytes gets: its turn's bytes to
  // send at once, or none yet and when to ask again (max: when woken). Once a turn is given, the
  // reply whose turn comes next is `woken`, to be told: the one reply then waiting on a clock.
  struct Answer {
    size_t bytes;
    Clock::time_point askAgain;
    Reply* woken;
  };
  // The decision of Take at the time given, for a test on its own clock: a reply that is not
  // given its turn waits for it from then on, as Take's caller would.
  Answer Ask(Reply& reply, size_t most, Clock::time_point now);

 private:
  Answer AskHolding(Reply& reply, size_t most, Clock::time_point now);
  // The bytes of a turn of `reply` that begins at `begins`: its share of the round, ending before
  // the others due next must begin.
  size_t TurnBytes(const Reply& reply, size_t most, Clock::time_point begins) const;
  // Whether a reply's first bytes may go at once, out of the allowance kept for them.
  bool FirstBytesAtOnce(size_t bytes, Clock::time_point now);
  // Gives `reply` a turn of `bytes` that it takes `now`, counted against the limit from `begins`.
  void GiveTurn(Reply& reply, size_t bytes, Clock::time_point now, Clock::time_point begins);
  Reply* NextWaiting() const;
  Clock::duration Span(size_t bytes) const;
  size_t BytesIn(Clock::duration span) const;

  const PaceClock& clock_;
  const int64_t bytesPerSecond_;
  const Clock::duration round_;       // the longest a reply under way waits for its next turn
  const Clock::duration firstBytes_;  // the most of a round that first bytes at once take
  const Clock::duration turns_;       // what is left of a round for the turns: the rest is theirs
  const Clock::duration firstBytesAtOnce_;  // the most of the limit's time first bytes take at once
  const Clock::duration longestTurn_;       // the most of it that a turn carries
  const Clock::duration catchUp_;     // the most a turn begins before it is taken
  const size_t leastTurn_;            // the least a turn carries
  const Clock::duration crowd_;       // what a round of the least turns may take of the limit's time
  std::mutex lock_;
  Clock::time_point next_{};  // when the limit has carried the bytes given so far
  Clock::duration allowance_;  // what first bytes at once may take now
  Clock::time_point allowed_{};  // when the allowance was last brought up to date
  std::list<Reply*> replies_;  // by when their clients last heard from them, the longest ago first
  bool stopped_ = false;
};

}  // namespace rz::peercache
