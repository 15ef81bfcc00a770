// The mark of the libraries' exit phase and the checkpoint where other threads park (why: see
// the header).
#include "common/exit_phase.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace rz {
namespace {

// Plain values with no destructor: threads read them to the very end of the process.
std::atomic<bool> claimed{false};
std::atomic<bool> began{false};
std::atomic<bool> hostExitBegan{false};
pthread_t exitingThread{};  // written once, before `began`
std::atomic<bool (*)() noexcept> hostFinalising{nullptr};

}  // namespace

void MarkExitPhase() noexcept {
  if (claimed.exchange(true)) return;
  exitingThread = pthread_self();
  began.store(true, std::memory_order_release);
}

bool ExitPhaseBegan() noexcept { return began.load(std::memory_order_acquire); }

void SetHostFinalisingTest(bool (*finalising)() noexcept) noexcept { hostFinalising.store(finalising); }

void MarkHostExitBegan() noexcept { hostExitBegan.store(true); }

ExitStage CurrentExitStage() noexcept {
  if (ExitPhaseBegan()) return ExitStage::kFinal;
  bool (*finalising)() noexcept = hostFinalising.load();
  if (finalising && finalising()) return ExitStage::kFinal;
  return hostExitBegan.load() ? ExitStage::kExitHandlers : ExitStage::kRunning;
}

void ParkIfExiting() noexcept {
  if (!ExitPhaseBegan() || pthread_equal(exitingThread, pthread_self())) return;
  ParkForGood();
}

void ParkForGood() noexcept {
  for (;;) pause();  // a signal's handler may end a pause: park again
}

}  // namespace rz
