// The test's own clock of the service's turns: it moves on when every other thread waits.
#include "peer_cache_quiet_clock.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace rz::peercache_tests {
namespace {

// What a thread of the process is doing: whether it waits, and how many times it has stopped
// running, which moves whenever it has run since it was last read.
struct ThreadState {
  bool waiting = false;
  long stops = 0;
  bool operator==(const ThreadState&) const = default;
};

using Threads = std::map<long, ThreadState>;

// Every thread of the process but `self`; a thread that ends while it is read is left out.
Threads ReadThreads(long self) {
  Threads threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return threads;
  while (const dirent* entry = readdir(tasks)) {
    const long id = std::atol(entry->d_name);
    if (id <= 0 || id == self) continue;
    const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/status";
    FILE* status = std::fopen(path.c_str(), "r");
    if (!status) continue;
    ThreadState state;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      // "S (sleeping)": it waits for something; a thread that runs, or may, is "R" or "D".
      if (std::strncmp(line, "State:", 6) == 0) {
        const char* letter = line + 6;
        while (*letter == ' ' || *letter == '\t') ++letter;
        state.waiting = *letter == 'S' || *letter == 'Z';
      }
      const char* value = std::strchr(line, ':');
      if (value && (std::strncmp(line, "voluntary_ctxt_switches", 23) == 0 ||
                    std::strncmp(line, "nonvoluntary_ctxt_switches", 26) == 0))
        state.stops += std::atol(value + 1);
    }
    std::fclose(status);
    threads[id] = state;
  }
  closedir(tasks);
  return threads;
}

bool AllWaiting(const Threads& threads) {
  return std::all_of(threads.begin(), threads.end(), [](const auto& thread) { return thread.second.waiting; });
}

}  // namespace

QuietClock::QuietClock() : now_(Clock::now().time_since_epoch().count()), driver_([this] { Drive(); }) {}

QuietClock::~QuietClock() {
  stopping_ = true;
  driver_.join();
}

void QuietClock::WaitUntil(std::condition_variable& turn, std::unique_lock<std::mutex>& guard,
                           Clock::time_point when) const {
  if (when <= Now()) return;
  Waiter waiter{&turn, when};
  {
    std::lock_guard<std::mutex> clock(lock_);
    waiters_.push_back(&waiter);
  }
  // The driver tells it only once every thread waits, so this one is in the wait by then.
  turn.wait(guard);
  std::lock_guard<std::mutex> clock(lock_);
  waiters_.remove(&waiter);
}

void QuietClock::SleepUntil(Clock::time_point when) const {
  std::mutex mutex;
  std::condition_variable turn;
  std::unique_lock<std::mutex> guard(mutex);
  while (Now() < when) WaitUntil(turn, guard, when);
}

void QuietClock::Drive() {
  const long self = gettid();
  while (!stopping_) {
    // Quiet: every thread waits, and none has run between two looks a moment apart, so none
    // woke another meanwhile (loopback hands a socket's bytes to the reader as they are sent).
    const Threads first = ReadThreads(self);
    if (!AllWaiting(first)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ReadThreads(self) != first) continue;
    std::lock_guard<std::mutex> clock(lock_);
    Clock::time_point next = Clock::time_point::max();
    for (const Waiter* waiter : waiters_) next = std::min(next, waiter->when);
    if (next == Clock::time_point::max()) continue;
    if (next > Now()) now_ = next.time_since_epoch().count();
    // A waiter is only ever told under the clock's lock, which it takes before it goes.
    for (const Waiter* waiter : waiters_)
      if (waiter->when <= Now()) waiter->turn->notify_all();
  }
}

}  // namespace rz::peercache_tests
