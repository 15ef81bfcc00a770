// The network window of the module's functions that wait without the interpreter lock.
#pragma once

#include "common/net/network_window.h"
#include "host/gil.h"

namespace rz::module {

// Runs a subsystem's network step through py::WithoutInterpreterLock, the one place that gives
// the lock up: arguments are parsed before and results converted after, with the lock held.
inline bool LockFreeWindow(const NetworkStep& step) { return py::WithoutInterpreterLock(step); }

}  // namespace rz::module
