// A lock held across a network wait, asked for within the asker's own time-out, and only tried
// once the host finalises (why: common/exit_phase.h).
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

namespace rz {

// Takes `mutex`, which its holders keep across a network wait, and which may be asked for at any
// stage of exit: by Python code the interpreter runs then (an exit handler, a __del__, a
// collection) or by a thread that an exit handler joins. A holder lets go only when its own wait
// ends, for as long as its peer keeps it, so the caller waits no longer than `timeOut`, its own
// time-out, at every stage, and the holder's unlock ends the wait as soon as it comes. Once the
// host finalises, before the call or while it waits, the lock is only tried: its holder may be a
// daemon thread that never runs again, and exit waits for no thread. `holder` names the holder in
// the EPelkException raised when the lock is not taken: "<holder> did not end within <timeOut> ms",
// or "<holder> is under way while the process exits".
[[nodiscard]] std::unique_lock<std::timed_mutex> LockWithinTimeOut(std::timed_mutex& mutex,
                                                                   std::chrono::milliseconds timeOut,
                                                                   std::string_view holder);

}  // namespace rz
