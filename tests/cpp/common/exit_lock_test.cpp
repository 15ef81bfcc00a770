// A lock held by another thread across a wait, asked for at each stage of exit.
#include "common/exit_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/exit_phase.h"

namespace rz {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

bool FinalisingHost() noexcept { return true; }

// Whether LockUnlessExiting takes a lock that another thread holds; the holder lets go a moment
// after the call begins when `holderLetsGo`, else only once the call has returned.
bool TakenFromAHolder(milliseconds patience, bool holderLetsGo) {
  std::timed_mutex mutex;
  std::atomic<bool> held{false}, answered{false};
  std::thread holder([&] {
    std::lock_guard<std::timed_mutex> hold(mutex);
    held = true;
    if (holderLetsGo)
      std::this_thread::sleep_for(milliseconds(200));  // the caller is waiting by then, most runs
    else
      while (!answered) std::this_thread::sleep_for(milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  bool taken = true;
  try {
    std::unique_lock<std::timed_mutex> lock = LockUnlessExiting(mutex, patience, "busy");
  } catch (const EPelkException&) {
    taken = false;
  }
  answered = true;
  holder.join();
  return taken;
}

struct Stage {
  const char* name;
  std::function<void()> reach;  // brings the process to the stage: for good, so in a child
  milliseconds patience;
  bool holderLetsGo;
  bool taken;
};

TEST(ExitLock, WaitsWhileTheHolderMayFinishAndNoLonger) {
  const Stage stages[] = {
      {"no exit: waited for as any lock", [] {}, milliseconds(1), true, true},
      // The exit handlers run, and with them the threads that one may join (a pool's workers).
      {"exit handlers, holder lets go within the time-out", [] { MarkHostExitBegan(); }, hours(1), true, true},
      {"exit handlers, holder keeps it past the time-out", [] { MarkHostExitBegan(); }, milliseconds(20), false,
       false},
      // From here a holder may never run again: a wait of an hour would hang the test.
      {"host finalising", [] { SetHostFinalisingTest(&FinalisingHost); }, hours(1), false, false},
      {"libraries' exit phase", [] { MarkExitPhase(); }, hours(1), false, false},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    EXPECT_EXIT(
        {
          stage.reach();
          std::_Exit(TakenFromAHolder(stage.patience, stage.holderLetsGo) == stage.taken ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace rz
