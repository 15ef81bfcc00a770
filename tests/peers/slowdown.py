"""The factor of this machine on a bound that only says a run does not hang (a child's whole run, a
thread's whole work, a wait for a whole call): RZ_TEST_TIMEOUT_SCALE, by which CTest stretches its
own limits on a small or loaded machine and which it passes on to every test, and four times more
under the sanitizers, whose build runs several times slower on a loaded machine. A wait for a peer
to be ready, and a bound that judges a rule of time, do not stretch by it. Standard library only:
the interpreter matrix runs it with every interpreter version. tests/cpp/support/slowdown.h is
its C++ twin."""
import os

SLOWDOWN = int(os.environ.get("RZ_TEST_TIMEOUT_SCALE") or 1) * (4 if os.environ.get("RZ_SANITIZER_PRELOAD") else 1)
