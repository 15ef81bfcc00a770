// The exit gate, which the calls that work without the interpreter lock pass: at exit it closes,
// so that none is still inside OpenSSL when an exit handler frees OpenSSL's state.
//
// A host that initialised OpenSSL before us (Python's ssl) has OpenSSL's own exit handler
// registered; it frees locks and tables that a daemon thread still downloading would then use.
// Closing the gate holds back new calls, tells running transfers to stop (StopsForExit), and waits,
// bounded, for the calls inside to leave.
#pragma once

#include <chrono>
#include <utility>

#include "common/exceptions.h"
#include "common/forced_unwind.h"

namespace rz {

// Raised by long work that stops because the process exits (see StopsForExit).
class EProcessExiting : public EPelkException {
 public:
  EProcessExiting() : EPelkException("The process is exiting") {}
};

// How long exit waits for the calls inside. Stopped transfers end at their next progress check
// (about once a second, even on a silent server); the bound only matters for a call stuck where
// no check reaches, and keeps exit from hanging on it.
constexpr std::chrono::milliseconds kExitWaitBound = std::chrono::seconds(10);

// True once the gate has closed, on every thread but the exiting one: long work (a transfer)
// ends at its next check. The exiting thread itself goes on: its own calls (an exit handler's)
// end before it reaches the handler that frees OpenSSL. Lock-free.
bool StopsForExit() noexcept;

// Closes the gate (the first call fixes the end of the wait at now + `bound`, and the thread that
// exits) and waits until no call is inside or that end has passed. Safe to call again: a later
// call waits for the same end.
void CloseExitGate(std::chrono::milliseconds bound) noexcept;

// Once the gate is closed, a thread other than the one that exits waits here for the end of the
// process instead of going back to its caller: the host's daemon threads end quietly at exit, as
// the interpreter ends them, with no failure to report while the interpreter goes away.
void StayIfStoppedForExit() noexcept;

// A call's passage through the gate, held while the call may touch OpenSSL.
class ExitGatePass {
 public:
  // Once the gate is closed, on any thread but the exiting one: StayIfStoppedForExit.
  ExitGatePass() noexcept;
  ~ExitGatePass() { Leave(); }
  ExitGatePass(const ExitGatePass&) = delete;
  ExitGatePass& operator=(const ExitGatePass&) = delete;

  // Leaves before the pass goes: the call is done with OpenSSL.
  void Leave() noexcept;

 private:
  bool inside_ = true;
};

// Runs `work` through the gate. A failure once the process exits is most likely the exit's own
// doing (a stopped transfer): the thread stays (StayIfStoppedForExit) instead of reporting it.
template <class Work>
decltype(auto) ThroughExitGate(Work&& work) {
  ExitGatePass pass;
  try {
    return std::forward<Work>(work)();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    pass.Leave();
    StayIfStoppedForExit();
    throw;
  }
}

}  // namespace rz
