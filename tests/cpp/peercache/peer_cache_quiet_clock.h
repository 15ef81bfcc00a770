// A clock of a test's own for the service's turns under its rate limit. It stands still while any
// thread of the process has work to do and moves on, to the next time a thread waits for on it,
// only once every one waits: the service's threads and the test's clients, their sockets on
// loopback. So a silence read on it is what the service's turns made it, however late a loaded
// machine runs the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "peercache/peer_cache_pace.h"

namespace rz::peercache_tests {

class QuietClock final : public peercache::PaceClock {
 public:
  QuietClock();
  ~QuietClock();
  QuietClock(const QuietClock&) = delete;
  QuietClock& operator=(const QuietClock&) = delete;

  Clock::time_point Now() const override { return Clock::time_point(Clock::duration(now_.load())); }
  void WaitUntil(std::condition_variable& turn, std::unique_lock<std::mutex>& guard,
                 Clock::time_point when) const override;
  // The calling thread waits until the clock reaches `when`.
  void SleepUntil(Clock::time_point when) const;
  void SleepFor(Clock::duration span) const { SleepUntil(Now() + span); }

 private:
  struct Waiter {
    std::condition_variable* turn;
    Clock::time_point when;
  };
  // Moves the clock on each time the process is quiet.
  void Drive();

  std::atomic<Clock::rep> now_;
  mutable std::mutex lock_;
  mutable std::list<Waiter*> waiters_;
  std::atomic<bool> stopping_{false};
  std::thread driver_;
};

}  // namespace rz::peercache_tests
