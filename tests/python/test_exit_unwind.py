"""Exit while daemon threads are inside Python code that a call of the module runs: every route
(exit_unwind_routes.py, which the smoke test runs with every other interpreter version)."""
import sys

import pytest

from conftest import BUILD_DIR, CALLBACKS_AT_EXIT, killed_after
from exit_unwind_routes import ROUTES, check_route

# The routes whose threads are ended inside a callback of a transfer (see CALLBACKS_AT_EXIT).
ENDED_INSIDE_A_TRANSFER = {"download progress callback", "download audit callback"}


@pytest.mark.parametrize("route", ROUTES)
def test_exit_leaves_threads_ended_inside_python_code_of_a_call_alone(fresh, route):
    # The unwind that ends such a thread crosses the module's frames above that code: their
    # references, recursion guards and buffers must leave Python alone once the thread no longer
    # holds the interpreter, and exit stays prompt (the wrapper ends a run that hangs).
    if route in ENDED_INSIDE_A_TRANSFER and not CALLBACKS_AT_EXIT:
        pytest.skip("the sanitizer's runtime may fail its own check on the unwind out of a callback")
    check_route(sys.executable, BUILD_DIR, fresh.base, route, wrapper=killed_after(60))
