// A lock held across a wait that a call made during exit may ask for too (why: common/exit_phase.h).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/exit_phase.h"

namespace rz {

// Takes `mutex`, which its holders keep across a network wait, for a step that Python code run
// while the interpreter finalises may make (a __del__, a collection). Outside exit it is waited
// for as any lock. Once exit is under way (ExitUnderWay) it is only tried: its holder may be a
// daemon thread that lets go only when its peer answers or its time-out ends, and exit waits for
// no thread. A lock held then raises EPelkException(`busy`).
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> LockUnlessExiting(Mutex& mutex, std::string_view busy) {
  if (!ExitUnderWay()) return std::unique_lock<Mutex>(mutex);
  std::unique_lock<Mutex> held(mutex, std::try_to_lock);
  if (!held.owns_lock()) throw EPelkException(std::string(busy));
  return held;
}

}  // namespace rz
