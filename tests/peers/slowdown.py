"""The factor of this machine on a bound that only says a run does not hang (a child's whole run, a
thread's whole work, a wait for a whole call): RZ_TEST_TIMEOUT_SCALE, by which CTest stretches its
own limits on a small or loaded machine and which it passes on to every test, times the
sanitizers' own factor. A wait for a peer to be ready does not stretch by it, nor does a bound that
judges a rule of time, which would be lost: that one stretches by the sanitizers' factor alone.
Standard library only: the interpreter matrix runs it with every interpreter version.
tests/cpp/support/slowdown.h is its C++ twin."""
import os

# The sanitized build runs several times slower, the more so on a loaded machine: its factor comes
# from CMake (tests/CMakeLists.txt), the one place of that number.
SANITIZER_SLOWDOWN = int(os.environ.get("RZ_SANITIZER_SLOWDOWN") or 1)

SLOWDOWN = int(os.environ.get("RZ_TEST_TIMEOUT_SCALE") or 1) * SANITIZER_SLOWDOWN
