// The peer-cache service's one rate limit, shared by the replies under way: each has an equal share
// of it and hands its bytes to its socket in refills. Each refill costs a wake-up and a send
// whatever it carries, so refills are as large as a fetching peer's patience allows: where the
// kernel paces the socket at the reply's share and its buffer holds enough, the bytes trickle out
// between refills and a refill may carry up to a second's worth; elsewhere a refill goes out as a
// burst, and bursts come a round apart, well within a fetcher's time-out of silence.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rz::peercache {

class SharedPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` 0 or less: no limit. `silence` is how long a fetching peer bears without
  // bytes before it gives up.
  SharedPace(int64_t bytesPerSecond, std::chrono::milliseconds silence);

  bool Limited() const { return bytesPerSecond_ > 0; }
  int64_t BytesPerSecond() const { return bytesPerSecond_; }

  struct Refill {
    Clock::time_point at;  // when its bytes go to the socket
    size_t bytes;          // at most the `most` asked
    int64_t share;         // the reply's share of the limit, in bytes a second
    bool paced;            // the kernel paces them out at the share; else they go at once, a burst
  };

  // A reply under way for as long as it lives: the replies share the limit equally.
  class Reply {
   public:
    explicit Reply(SharedPace& pace);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // The next refill of a reply with at most `most` bytes left, asked at `now` once the last one
    // is handed over. `held` is how many bytes the reply's socket holds for the kernel to pace out
    // (0: the kernel does not pace it, `segment` its largest segment, which the kernel's pacing
    // sends whole). Without a limit the refill is now and carries `most`. The first is now.
    Refill Next(size_t most, int64_t held, int64_t segment, Clock::time_point now = Clock::now());
    // When the bytes given so far have left at the reply's share.
    Clock::time_point Due() const { return due_; }

   private:
    SharedPace& pace_;
    Clock::time_point due_{};  // when the bytes given so far have left at the reply's share
  };

 private:
  int64_t Share();

  const int64_t bytesPerSecond_;
  const Clock::duration round_;
  std::mutex lock_;
  int replies_ = 0;
};

}  // namespace rz::peercache
