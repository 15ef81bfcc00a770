"""Threads that an exit handler joins, calling the local service while the process exits: on 3.8 a
ThreadPoolExecutor's workers are daemon threads that the pool's own exit handler joins after the
main thread returns, and any program may join daemon threads of its own from atexit. Their token
exchanges take one lock in turn; a task that finds another's exchange under way waits for it, as
it would before exit, and every call completes. Run as a script, it checks the module built for
another interpreter (the per-interpreter smoke test), with the test peer served by the interpreter
that runs the script: python exit_handler_tasks.py PYTHON BUILD_DIR BASE_DIR."""
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.local_service import LocalService  # noqa: E402
from peers.slowdown import SLOWDOWN  # noqa: E402

TASKS = 3
CALLS = 3

# Each task takes the lock of the service's token exchanges twice per round: a login, and a request
# with the process's own token. python -c PROGRAM BUILD_DIR INI_FILE.
PROGRAM = f"""
import atexit, concurrent.futures.thread, os, sys, threading  # no module is found once the import ran
sys.path.insert(0, sys.argv[1])
import rizazovuraze as r
r.set_pelk_configfilename(sys.argv[2])
started = threading.Barrier({TASKS + 1})

def task(n):
    started.wait()
    for _ in range({CALLS}):
        for name, call in (("login", lambda: r.pelk_local_login("bob", "pw")["token"]),
                           ("request", lambda: r.pelk_local_json_get("status")["ok"])):
            try:
                outcome = repr(call())
            except Exception as error:
                outcome = str(error)
            os.write(1, f"task {{n}} {{name}}: {{outcome}}\\n".encode())
"""

# How the tasks run; the main thread returns once all have begun.
SHAPES = {
    # Daemon workers on 3.8, which the pool's exit handler joins; later versions join them before
    # the exit handlers, as non-daemon threads.
    "thread pool": f"""
        pool = concurrent.futures.ThreadPoolExecutor({TASKS})
        for n in range({TASKS}):
            pool.submit(task, n)
        """,
    "daemon threads an exit handler joins": f"""
        threads = [threading.Thread(target=task, args=(n,), daemon=True) for n in range({TASKS})]
        for thread in threads:
            thread.start()
        atexit.register(lambda: [thread.join() for thread in threads])
        """,
}

MAIN_RETURNS = """
started.wait()
print("main returns", flush=True)
"""

EXPECTED = sorted(f"task {n} {name}: {outcome}" for n in range(TASKS) for _ in range(CALLS)
                  for name, outcome in (("login", "'tok-bob'"), ("request", "True")))


def check_shape(python, build_dir, base_dir, shape, wrapper=()):
    """Runs the shape's program once against a local service of this process; raises AssertionError
    unless every task's every call completed. `wrapper`: a command line the interpreter runs under,
    one that ends a child which hangs, say; the run's own bound comes after any such."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base_dir)
    code = PROGRAM + textwrap.dedent(SHAPES[shape]) + MAIN_RETURNS
    with tempfile.TemporaryDirectory() as folder:
        service = LocalService(folder)
        service.mode = "inline"
        # Long enough that the tasks' exchanges queue behind one another, most of them after the
        # main thread has returned.
        service.exchange_seconds = 0.2
        try:
            ini = Path(folder) / "pelk-get.ini"
            ini.write_text(f"[global]\npelkservice_port={service.port}\ndisable_tls=1\npelkservice_timeout=60\n")
            result = subprocess.run([*wrapper, str(python), "-c", code, str(build_dir), str(ini)], env=environment,
                                    capture_output=True, text=True, timeout=120 * SLOWDOWN)
        finally:
            service.shutdown()
            service.server_close()
    said = sorted(line for line in result.stdout.splitlines() if line.startswith("task "))
    if result.returncode != 0 or "main returns" not in result.stdout or said != EXPECTED:
        raise AssertionError(f"{shape}: exit {result.returncode}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")


if __name__ == "__main__":
    python, build, base = (Path(argument) for argument in sys.argv[1:4])
    failed = []
    for name in SHAPES:
        try:
            check_shape(python, build, base, name)
        except (AssertionError, subprocess.TimeoutExpired) as failure:
            failed.append(name)
            print(failure)
    print(f"local service calls from threads joined at exit: {len(SHAPES) - len(failed)} shapes complete")
    sys.exit(1 if failed else 0)
