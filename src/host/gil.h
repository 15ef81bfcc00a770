// The interpreter lock: the one window in which a module function runs without it, and the guard
// with which callbacks into Python take it back.
#pragma once

#include <utility>

#include "host/python.h"

namespace rz::py {

namespace detail {

// Releases the lock for its lifetime; the lock is taken back on every path, exceptions included.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace detail

// Runs a module function's network step without the interpreter lock, so that other Python
// threads run while it waits. Only the functions that wait on the management server, the local
// service or a download use it; every other function keeps the lock for its whole run, which is
// what serialises their objects between threads. Parse the arguments before and convert the
// result after, both with the lock held: `step` touches no Python object, and a callback into
// Python made during it takes the lock with GilAcquire. The lock is taken back on every path; an
// exception of the step passes on after that, to the function's guard.
template <class Step>
decltype(auto) WithoutInterpreterLock(Step&& step) {
  detail::GilRelease released;
  return std::forward<Step>(step)();
}

// Holds the lock for its lifetime, from any thread (a download's worker, a curl callback).
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace rz::py
