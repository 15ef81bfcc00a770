// A lock held by another thread across a wait, asked for at each stage of exit.
#include "common/exit_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/exceptions.h"
#include "common/exit_phase.h"

namespace rz {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

bool FinalisingHost() noexcept { return true; }

// A holder that keeps the lock past the time-out lets go once the call has answered, or after this
// long: a call that waits for it unbounded fails its case instead of hanging the test.
constexpr milliseconds kLongHold{10000};

// What LockWithinTimeOut gives for a lock that another thread holds: "taken", or its error. The
// holder lets go a moment after the call begins when `holderLetsGo`, else only once the call has
// returned; `meanwhile` runs on a third thread a moment after the call begins.
std::string AskAHolder(milliseconds timeOut, bool holderLetsGo, const std::function<void()>& meanwhile) {
  std::timed_mutex mutex;
  std::atomic<bool> held{false}, answered{false};
  std::thread holder([&] {
    std::lock_guard<std::timed_mutex> hold(mutex);
    held = true;
    const auto until = std::chrono::steady_clock::now() + (holderLetsGo ? milliseconds(200) : kLongHold);
    while (!answered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  std::thread side([&] {
    std::this_thread::sleep_for(milliseconds(100));  // the caller is waiting by then, most runs
    meanwhile();
  });
  std::string outcome = "taken";
  try {
    std::unique_lock<std::timed_mutex> lock = LockWithinTimeOut(mutex, timeOut, "The holder");
  } catch (const EPelkException& refused) {
    outcome = refused.what();
  }
  answered = true;
  holder.join();
  side.join();
  return outcome;
}

struct Stage {
  const char* name;
  std::function<void()> reach;      // brings the process to the stage before the call: for good, so in a child
  std::function<void()> meanwhile;  // moves it on while the call waits
  milliseconds timeOut;
  bool holderLetsGo;
  const char* outcome;  // "taken", or a part of the error
};

TEST(ExitLock, WaitsWhileTheHolderMayFinishAndNoLongerThanTheTimeOut) {
  const auto nothing = [] {};
  const auto handlers = [] { MarkHostExitBegan(); };
  const auto finalising = [] { SetHostFinalisingTest(&FinalisingHost); };
  const char* kTimedOut = "The holder did not end within 20 ms";
  const char* kRefused = "The holder is under way while the process exits";
  const Stage stages[] = {
      {"no exit, holder lets go within the time-out", nothing, nothing, hours(1), true, "taken"},
      {"no exit, holder keeps it past the time-out", nothing, nothing, milliseconds(20), false, kTimedOut},
      // The exit handlers run, and with them the threads that one may join (a pool's workers).
      {"exit handlers, holder lets go within the time-out", handlers, nothing, hours(1), true, "taken"},
      {"exit handlers, holder keeps it past the time-out", handlers, nothing, milliseconds(20), false, kTimedOut},
      // From here a holder may never run again: a wait of an hour would hang the host.
      {"host finalising", finalising, nothing, hours(1), false, kRefused},
      {"libraries' exit phase", [] { MarkExitPhase(); }, nothing, hours(1), false, kRefused},
      {"host finalises while the call waits", nothing, finalising, hours(1), false, kRefused},
      {"host finalises while an exit handler's call waits", handlers, finalising, hours(1), false, kRefused},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    EXPECT_EXIT(
        {
          stage.reach();
          const std::string outcome = AskAHolder(stage.timeOut, stage.holderLetsGo, stage.meanwhile);
          std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
          std::_Exit(outcome == stage.outcome ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace rz
