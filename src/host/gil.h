// The interpreter lock: the one window in which a module function runs without it, and the one
// way in which callbacks into Python take it back.
//
// While the interpreter finalises, a thread that asks for the lock is ended by a forced unwind
// (ForcedUnwind) from inside PyEval_RestoreThread or PyGILState_Ensure. So a thread parks before
// it asks once the finalisation has begun, as it does once the libraries' exit phase has (see
// common/exit_phase.h). Only a thread that asks in the instant the finalisation begins still
// meets the unwind: both helpers take the lock in the normal flow, never in a destructor
// (destructors are noexcept), and let that unwind pass without giving back a lock the thread
// does not hold.
#pragma once

#include <type_traits>
#include <utility>

#include "common/exit_phase.h"
#include "common/forced_unwind.h"
#include "host/py_ref.h"
#include "host/python.h"

namespace rz::py {

namespace detail {

// The thread state this thread gave up in WithoutInterpreterLock; null outside that window.
inline thread_local PyThreadState* releasedState = nullptr;
// Whether the finalisation had begun when this thread gave up `releasedState`.
inline thread_local bool releasedWhileFinalising = false;

// The checkpoint before a thread asks for the lock back. It parks once the libraries' exit phase
// has begun, and once the interpreter has begun to finalise, where asking would end it by a
// forced unwind; unless the finalisation had already begun when the thread gave the lock up:
// only the thread that finalises holds the lock then, and it must go on.
inline void ParkBeforeAskingForTheLock(bool releasedWhileFinalising) noexcept {
  ParkIfExiting();
  if (!releasedWhileFinalising && InterpreterFinalising()) ParkForGood();
}

// Runs `work`, then `giveBack` on every path but the unwind that ends the thread: that one
// started where the thread waited for the lock (in taking it, or in Python code `work` called),
// so there is nothing to give back.
template <class Work, class GiveBack>
decltype(auto) ThenGiveBack(Work&& work, GiveBack&& giveBack) {
  using Result = std::invoke_result_t<Work>;
  return CatchAllButForcedUnwind(
      [&]() -> Result {
        if constexpr (std::is_void_v<Result>) {
          std::forward<Work>(work)();
          giveBack();
        } else {
          Result result = std::forward<Work>(work)();
          giveBack();
          return result;
        }
      },
      [&]() -> Result {
        giveBack();
        throw;
      });
}

}  // namespace detail

// Runs a module function's network step without the interpreter lock, so that other Python
// threads run while it waits. Only the functions that wait on the management server, the local
// service or a download use it; every other function keeps the lock for its whole run, which is
// what serialises their objects between threads. Parse the arguments before and convert the
// result after, both with the lock held: `step` touches no Python object, and a callback into
// Python made during it takes the lock with WithInterpreterLock, with this thread's own state. The
// lock is taken back on every path (see ThenGiveBack); an exception of the step passes on after
// that, to the function's guard. At exit the step may still run while the process's exit handlers
// do: see common/exit_phase.h.
template <class Step>
decltype(auto) WithoutInterpreterLock(Step&& step) {
  const bool finalising = InterpreterFinalising();
  PyThreadState* state = PyEval_SaveThread();
  PyThreadState* outer = std::exchange(detail::releasedState, state);
  const bool outerFinalising = std::exchange(detail::releasedWhileFinalising, finalising);
  return detail::ThenGiveBack(std::forward<Step>(step), [state, outer, finalising, outerFinalising] {
    detail::ParkBeforeAskingForTheLock(finalising);
    detail::releasedState = outer;
    detail::releasedWhileFinalising = outerFinalising;
    PyEval_RestoreThread(state);
  });
}

// Runs `work` with the interpreter lock, from any thread (a curl callback, a download's worker).
// A thread inside WithoutInterpreterLock takes it back with its own thread state, as the end of
// the step would: that is safe at any point of the interpreter's exit, where PyGILState_Ensure,
// once the interpreter is gone, is not. `work` may call Python; should the thread be ended in
// there, its Python objects are left alone (see ThisThreadHoldsTheInterpreter).
template <class Work>
decltype(auto) WithInterpreterLock(Work&& work) {
  if (PyThreadState* own = detail::releasedState) {
    detail::ParkBeforeAskingForTheLock(detail::releasedWhileFinalising);
    PyEval_RestoreThread(own);
    detail::releasedState = nullptr;
    return detail::ThenGiveBack(std::forward<Work>(work), [] {
      detail::releasedWhileFinalising = InterpreterFinalising();
      detail::releasedState = PyEval_SaveThread();
    });
  }
  // A thread that holds the lock already (the one that finalises, among others) asks for nothing.
  detail::ParkBeforeAskingForTheLock(ThisThreadHoldsTheInterpreter());
  PyGILState_STATE state = PyGILState_Ensure();
  return detail::ThenGiveBack(std::forward<Work>(work), [state] { PyGILState_Release(state); });
}

}  // namespace rz::py
