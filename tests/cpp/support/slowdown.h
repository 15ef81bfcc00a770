// The factor of this machine on a bound that only says a run does not hang (a child's whole run, a
// thread's whole work), the C++ twin of tests/peers/slowdown.py: RZ_TEST_TIMEOUT_SCALE, by which
// CTest stretches its own limits on a small or loaded machine and which it passes on to every test,
// and three times more under the sanitizers, as CTest's own limits. A wait for a peer to be ready,
// and a bound that judges a rule of time, do not stretch by it: the rule would be lost.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/sanitizer_build.h"

namespace rz::test {

inline int Slowdown() {
  static const int factor = [] {
    int machine = 1;
    if (const char* scale = std::getenv("RZ_TEST_TIMEOUT_SCALE")) {
      int read = 0;
      const auto [end, error] = std::from_chars(scale, scale + std::strlen(scale), read);
      if (error == std::errc() && *end == '\0' && read > 0) machine = read;
    }
#if defined(RZ_ADDRESS_SANITIZER)
    return 3 * machine;
#else
    return machine;
#endif
  }();
  return factor;
}

// `bound` stretched by the machine's factor.
template <class Duration>
Duration Stretched(Duration bound) {
  return bound * Slowdown();
}

}  // namespace rz::test
