// A lock held across a wait that a call made during exit may ask for too (why: common/exit_phase.h).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/exit_phase.h"

namespace rz {

// Takes `mutex`, which its holders keep across a network wait, for a step that may be made while
// the process exits: by Python code the interpreter runs then (an exit handler, a __del__, a
// collection) or by a thread that an exit handler joins. Outside exit it is waited for as any lock.
// While the host's exit handlers run, every thread still runs and a holder lets go when its own
// wait ends, which may be later than the caller can wait: the caller waits no longer than
// `patience`, its own time-out, and the holder's unlock ends the wait as soon as it comes. Once the
// host finalises, the lock is only tried: its holder may be a daemon thread that never runs again,
// and exit waits for no thread. A lock not taken raises EPelkException(`busy`).
template <class TimedMutex>
[[nodiscard]] std::unique_lock<TimedMutex> LockUnlessExiting(TimedMutex& mutex, std::chrono::milliseconds patience,
                                                             std::string_view busy) {
  std::unique_lock<TimedMutex> held;
  switch (CurrentExitStage()) {
    case ExitStage::kRunning:
      return std::unique_lock<TimedMutex>(mutex);
    case ExitStage::kExitHandlers:
      held = std::unique_lock<TimedMutex>(mutex, patience);
      break;
    case ExitStage::kFinal:
      held = std::unique_lock<TimedMutex>(mutex, std::try_to_lock);
      break;
  }
  if (!held.owns_lock()) throw EPelkException(std::string(busy));
  return held;
}

}  // namespace rz
