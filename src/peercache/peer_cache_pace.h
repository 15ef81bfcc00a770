// The peer-cache service's one rate limit, shared by the replies under way: they take turns, one
// after another, each sending in its turn what the limit carries in it. Each turn costs a wake-up
// and a send whatever it carries, so turns are as long as a fetching peer's patience allows: a
// round of everyone's turn within its time-out of silence, not a fixed few milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rz::peercache {

class SharedPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` 0 or less: no limit. A client waits for the others' turns between its own
  // bytes; `silence` is how long a fetching peer bears that before it gives up, and a round of
  // every reply's turn stays well within it.
  SharedPace(int64_t bytesPerSecond, std::chrono::milliseconds silence);

  bool Limited() const { return bytesPerSecond_ > 0; }

  // A reply under way for as long as it lives: the replies share each round.
  class Reply {
   public:
    explicit Reply(SharedPace& pace);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

   private:
    SharedPace& pace_;
  };

  struct Turn {
    Clock::time_point at;     // when its bytes may go
    size_t bytes;             // at most the `most` asked
    Clock::time_point until;  // when the limit has carried them: the reply asks again then
  };
  // The next turn of a reply, asked at `now`, that has at most `most` bytes left. A reply asks for
  // its next turn once its last one is over, never ahead: the turns given then are the others',
  // and a round of them bounds its wait. Without a limit the turn is now and carries `most`. A
  // reply's `first` turn is now too, and small: its client hears at once that the body flows (a
  // fetcher may judge a reply by its first bytes), and the turns already given make room for it.
  Turn Next(size_t most, Clock::time_point now = Clock::now(), bool first = false);

 private:
  Clock::duration Span(size_t bytes) const;
  size_t BytesIn(Clock::duration span) const;

  const int64_t bytesPerSecond_;
  const Clock::duration round_;
  std::mutex lock_;
  Clock::time_point next_{};  // when the limit lets the next byte go
  int replies_ = 0;
};

}  // namespace rz::peercache
