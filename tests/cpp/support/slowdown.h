// The factor of this machine on a bound that only says a run does not hang (a child's whole run, a
// thread's whole work), the C++ twin of tests/peers/slowdown.py: RZ_TEST_TIMEOUT_SCALE, by which
// CTest stretches its own limits on a small or loaded machine and which it passes on to every test,
// times the sanitizers' own factor, RZ_SANITIZER_SLOWDOWN, which CMake defines for the suites as it
// gives it to the pytest entries (tests/CMakeLists.txt, the one place of that number). A wait for a
// peer to be ready, and a bound that judges a rule of time, do not stretch by it: the rule would be
// lost.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifndef RZ_SANITIZER_SLOWDOWN
#error "RZ_SANITIZER_SLOWDOWN comes from tests/CMakeLists.txt"
#endif

namespace rz::test {

inline int Slowdown() {
  static const int factor = [] {
    int machine = 1;
    if (const char* scale = std::getenv("RZ_TEST_TIMEOUT_SCALE")) {
      int read = 0;
      const auto [end, error] = std::from_chars(scale, scale + std::strlen(scale), read);
      if (error == std::errc() && *end == '\0' && read > 0) machine = read;
    }
    return RZ_SANITIZER_SLOWDOWN * machine;
  }();
  return factor;
}

// `bound` stretched by the machine's factor.
template <class Duration>
Duration Stretched(Duration bound) {
  return bound * Slowdown();
}

}  // namespace rz::test
