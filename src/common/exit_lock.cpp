// The wait for a lock held across a network wait (why: common/exit_phase.h).
#include "common/exit_lock.h"

#include <algorithm>
#include <string>

#include "common/exceptions.h"
#include "common/exit_phase.h"

namespace rz {
namespace {

// How often a waiting call looks at the stage of exit: the host's finalisation is a state it reads,
// not an event it is told of, and a call that finds it refuses at once.
constexpr std::chrono::milliseconds kExitStageLook{20};

}  // namespace

std::unique_lock<std::timed_mutex> LockWithinTimeOut(std::timed_mutex& mutex, std::chrono::milliseconds timeOut,
                                                     std::string_view holder) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeOut;
  for (;;) {
    if (CurrentExitStage() == ExitStage::kFinal) {
      std::unique_lock<std::timed_mutex> held(mutex, std::try_to_lock);
      if (held.owns_lock()) return held;
      throw EPelkException(std::string(holder) + " is under way while the process exits");
    }
    std::unique_lock<std::timed_mutex> held(mutex, std::min(deadline, Clock::now() + kExitStageLook));
    if (held.owns_lock()) return held;
    if (Clock::now() >= deadline)
      throw EPelkException(std::string(holder) + " did not end within " + std::to_string(timeOut.count()) + " ms");
  }
}

}  // namespace rz
