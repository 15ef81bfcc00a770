"""Exit with a daemon thread that holds one of the module's locks across a network wait. Python code
that the interpreter runs while it finalises (a __del__, a collection, a weakref callback) and that
asks for the same lock must not wait for that thread, which may never run again to give it back. An
exit handler (atexit's, a logging handler closed at shutdown) runs while every thread still does: it
waits for the holder no longer than its own time-out, and so do threads it joins, which get the lock
in turn (exit_handler_tasks.py). A non-daemon thread, which the interpreter joins first, waits for
it as any call does."""
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from conftest import BUILD_DIR, killed_after  # noqa: E402
from exit_handler_tasks import SHAPES, check_shape  # noqa: E402

# The local service's token exchanges, each of which holds the lock of its service for the whole
# exchange: a function and its arguments, called by the daemon thread that holds the lock, against
# a peer that accepts and stays silent for ten minutes, and called again at teardown.
LOGIN = ("r.pelk_local_login", '"bob", "pw"')
LOGIN_WITHIN_2S = ("r.pelk_local_login", '"bob", "pw", 2000')
USER_REQUEST = ("r.pelk_local_json_get", '"status", user="bob", password="pw", timeoutms=2000')
PROCESS_TOKEN_REQUEST = ("r.pelk_local_json_get", '"status", timeoutms=2000')

# How the call is made while the interpreter finalises: by an exit handler, or at an object's end.
COLLECTED = {
    "exit handler": "atexit.register(at_teardown)",
    "logging shutdown": "logging.getLogger('teardown').addHandler(Closing())",
    "module teardown": "dying = Dying()",
    "garbage collection": "cycle = Dying(); cycle.itself = cycle; del cycle",
    "weakref callback": "kept = Plain(); kept.itself = kept; watch = weakref.ref(kept, at_teardown); del kept",
}

REFUSED = "Another thread's token exchange with the local service is under way while the process exits"
TIMED_OUT = "Another thread's token exchange with the local service did not end within 2000 ms"
# The process's own token is empty when its exchange fails: the request goes without one, to the
# silent peer, for its own time-out.
SENT_WITHOUT_TOKEN = "/status: nothing came within 2000 ms"

# (the holder's call, the call at teardown, how the object goes, what the call at teardown gives)
CASES = {
    "login during a login": (LOGIN, LOGIN, "module teardown", REFUSED),
    "request during a request": (USER_REQUEST, USER_REQUEST, "garbage collection", REFUSED),
    "process token during a login": (LOGIN, PROCESS_TOKEN_REQUEST, "weakref callback", SENT_WITHOUT_TOKEN),
    "login during a process token": (PROCESS_TOKEN_REQUEST, LOGIN, "module teardown", REFUSED),
    # The exit handlers, which the interpreter runs before any of the above: they wait as any call
    # does, no longer than their own time-out (the login within the request's own time-out, not
    # the service's).
    "request in an exit handler": (PROCESS_TOKEN_REQUEST, USER_REQUEST, "exit handler", TIMED_OUT),
    "login in a logging handler's close": (LOGIN, LOGIN_WITHIN_2S, "logging shutdown", TIMED_OUT),
}


@pytest.mark.parametrize("case", CASES)
def test_teardown_calls_do_not_wait_for_a_lock_a_daemon_thread_holds(fresh, tmp_path, case):
    (holder, holder_arguments), (call, call_arguments), collected, outcome = CASES[case]
    code = f"""
        import atexit, functools, gc, logging, os, socket, threading, weakref
        import rizazovuraze as r
        # No collection until the interpreter's own, which it makes once it finalises.
        gc.set_threshold(0)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        ini = {str(tmp_path / "pelk-get.ini")!r}
        with open(ini, "w") as file:
            file.write(f"[global]\\npelkservice_port={{silent.getsockname()[1]}}\\ndisable_tls=1\\n"
                       "pelkservice_timeout=600\\n")
        r.set_pelk_configfilename(ini)
        # No code of this module runs on that thread: its frame would keep this module's names, and
        # the objects below, past the interpreter's end.
        threading.Thread(target=functools.partial({holder}, {holder_arguments}), daemon=True).start()
        # Its connection came: the holder is inside its exchange, with the lock. Copies of both
        # descriptors keep the peer silent, not closed, once module teardown closes the sockets.
        held, _ = silent.accept()
        kept_open = [os.dup(silent.fileno()), os.dup(held.fileno())]

        # Bound now: the module's names are gone by the time these run.
        def at_teardown(*_, r=r, write=os.write):
            try:
                {call}({call_arguments})
                outcome = "returned"
            except Exception as error:
                outcome = str(error)
            write(1, f"at teardown: {{outcome}}\\n".encode())

        class Dying:
            def __del__(self, at_teardown=at_teardown):
                at_teardown()

        class Plain:
            pass

        class Closing(logging.Handler):
            def close(self, at_teardown=at_teardown):
                at_teardown()
                super().close()

        {COLLECTED[collected]}
        print("main returns", flush=True)
        """
    result = fresh.run(textwrap.dedent(code), check=False, wrapper=killed_after(60))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout[-2000:]}\n{result.stderr[-3000:]}"
    assert "main returns" in result.stdout
    said = [line for line in result.stdout.splitlines() if line.startswith("at teardown: ")]
    assert len(said) == 1 and outcome in said[0], result.stdout[-2000:]


@pytest.mark.parametrize("shape", SHAPES)
def test_threads_an_exit_handler_joins_take_the_exchange_lock_in_turn(fresh, shape):
    check_shape(sys.executable, BUILD_DIR, fresh.base, shape, wrapper=killed_after(60))
