// The exit gate: a count of the calls inside, and the closing that waits for it to reach zero.
#include "common/exit_gate.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/no_destructor.h"

namespace rz {
namespace {

// Threads still pass the gate while the process's statics are destroyed: it is never destroyed.
struct Gate {
  std::mutex lock;
  std::condition_variable left;
  int inside = 0;
  // Set when the gate closes: the end of the wait, and the thread that exits.
  std::optional<std::chrono::steady_clock::time_point> waitEnd;
  std::thread::id exiting;
  std::atomic<bool> closed{false};
};

Gate& TheGate();

// The calls this thread is inside.
thread_local int insideHere = 0;

// A child made by fork() has only the thread that forked: the calls the others were inside are
// not its own, and its exit must not wait for them. The lock is held across the fork, so that the
// child gets it in a known state.
void LockBeforeFork() { TheGate().lock.lock(); }
void UnlockInParent() { TheGate().lock.unlock(); }
void ForgetOtherThreadsInChild() {
  Gate& gate = TheGate();
  gate.inside = insideHere;
  gate.lock.unlock();
}

Gate& TheGate() {
  static NoDestructor<Gate> gate;
  static const bool forkHandled = pthread_atfork(LockBeforeFork, UnlockInParent, ForgetOtherThreadsInChild) == 0;
  (void)forkHandled;
  return *gate;
}

[[noreturn]] void WaitForTheProcessEnd() noexcept {
  for (;;) pause();  // a signal's handler may end a pause: wait again
}

}  // namespace

bool StopsForExit() noexcept {
  const Gate& gate = TheGate();
  // `exiting` is written once, before `closed`: read after it, it needs no lock.
  return gate.closed.load(std::memory_order_acquire) && gate.exiting != std::this_thread::get_id();
}

void CloseExitGate(std::chrono::milliseconds bound) noexcept {
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> guard(gate.lock);
  if (!gate.waitEnd) {
    gate.waitEnd = std::chrono::steady_clock::now() + bound;
    gate.exiting = std::this_thread::get_id();
    gate.closed.store(true, std::memory_order_release);
  }
  gate.left.wait_until(guard, *gate.waitEnd, [&gate] { return gate.inside == 0; });
}

void StayIfStoppedForExit() noexcept {
  if (StopsForExit()) WaitForTheProcessEnd();
}

ExitGatePass::ExitGatePass() noexcept {
  Gate& gate = TheGate();
  // Checked under the lock: a closing that has begun counts every call let in before it.
  std::unique_lock<std::mutex> guard(gate.lock);
  if (StopsForExit()) {
    guard.unlock();
    WaitForTheProcessEnd();
  }
  ++gate.inside;
  ++insideHere;
}

void ExitGatePass::Leave() noexcept {
  if (!inside_) return;
  inside_ = false;
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> guard(gate.lock);
  --insideHere;
  if (--gate.inside == 0) gate.left.notify_all();
}

}  // namespace rz
