// The unwind with which the C library ends a thread (pthread_exit; the interpreter ends a daemon
// thread that takes its lock back while it finalises). It must reach the thread's root: code that
// catches everything lets it pass first, and no function it crosses may be noexcept.
#pragma once

#include <cxxabi.h>

namespace rz {

using ForcedUnwind = abi::__forced_unwind;

}  // namespace rz
