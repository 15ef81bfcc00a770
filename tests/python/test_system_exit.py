"""A SystemExit raised by Python code that a call runs: every route (system_exit_routes.py, which
the smoke test runs with every other interpreter version)."""
import sys

from conftest import BUILD_DIR, SLOWDOWN
from system_exit_routes import check_routes


def test_a_system_exit_of_python_code_a_call_runs_ends_neither_the_process_nor_the_thread(fresh):
    check_routes(sys.executable, BUILD_DIR, fresh.base, timeout=120 * SLOWDOWN)
