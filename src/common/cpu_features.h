// What the processor offers beyond the baseline the build targets, checked once at run time: the
// loops that have a wider form take it only where it runs. With the vector instructions' names.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rz {

#if defined(__x86_64__)
// Reads what the runtime found at load: no static of its own, which a fork could find half made.
inline bool HasAvx2() noexcept { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace rz
