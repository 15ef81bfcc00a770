"""Shared fixtures: the built module, imported once with a prepared base directory, and fresh
interpreters for start-up behaviour."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.slowdown import SANITIZER_SLOWDOWN, SLOWDOWN  # noqa: E402,F401 (the tests take them from here)

SOURCE_DIR = Path(os.environ.get("RZ_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("RZ_BUILD_DIR", SOURCE_DIR / "build")).resolve()
PREPARE = SOURCE_DIR / "scripts" / "prepare-basedir.sh"
# CTest runs each file in a folder of its own (TMPDIR and HOME point into it); a run by hand
# shares the build folder's.
SCRATCH = Path(os.environ.get("RZ_TEST_SCRATCH", BUILD_DIR / "pytest" / "manual"))
for folder in (os.environ.get("TMPDIR"), os.environ.get("HOME")):
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)


def _keep_sanitizer_for_python_children_only():
    """Under `make test-asan-python` the sanitizer runtime is preloaded into this interpreter, and
    every interpreter that imports the sanitized module needs it too; the servers and tools the
    tests start (slapd, Samba, nginx, shells) run clean, since they were not built for it."""
    preload = os.environ.get("RZ_SANITIZER_PRELOAD")
    if not preload:
        return
    original_init = subprocess.Popen.__init__

    def is_python(word):
        name = os.path.basename(os.fsdecode(word).split(" ")[0])
        return name == os.path.basename(sys.executable) or name.startswith("python")

    def init(self, args, *rest, env=None, **options):
        words = [args] if isinstance(args, (str, bytes, os.PathLike)) else list(args)
        runs_python = any(is_python(word) for word in words)
        environment = dict(os.environ if env is None else env)
        if runs_python:
            # The runtime first; a library the test itself preloads comes after it.
            own = environment.get("LD_PRELOAD", "")
            environment["LD_PRELOAD"] = own if own.startswith(preload) else f"{preload} {own}".strip()
        else:
            environment.pop("LD_PRELOAD", None)
        original_init(self, args, *rest, env=environment, **options)

    subprocess.Popen.__init__ = init


_keep_sanitizer_for_python_children_only()


def prepare_basedir(path, python=sys.executable):
    """A base directory whose lib/ links the interpreter library, OpenSSL and GSSAPI."""
    subprocess.run([str(PREPARE), str(path), python], check=True)
    return Path(path)


def _import_module():
    # Importing keeps in sys.path only the entries under the base directory; the suite needs its
    # own entries back afterwards.
    base = prepare_basedir(SCRATCH / "basedir")
    os.environ["PELKBASEDIR"] = str(base)
    saved = list(sys.path)
    sys.path.insert(0, str(BUILD_DIR))
    try:
        import rizazovuraze
    finally:
        sys.path[:] = saved
    return rizazovuraze


@pytest.fixture(scope="session")
def r():
    """The module under test."""
    return _import_module()


@pytest.fixture(scope="session")
def L(r):
    """The pyldap submodule."""
    return r.pyldap


@pytest.fixture(scope="session")
def base_dir(r):
    return Path(os.environ["PELKBASEDIR"])


SANITIZED = bool(os.environ.get("RZ_SANITIZER_PRELOAD"))

# A daemon thread inside a Python callback of a transfer (progress, audit) when the interpreter
# finalises is ended by the forced unwind of pthread_exit, which the transfer's callback guard
# rethrows. The address sanitizer's runtime checks its thread state on every rethrow
# (__asan_handle_no_return), and that check now and then fails for such a thread ("CHECK failed:
# asan_thread.cpp"), which ends the process with status 1: a fault of the runtime's, not of ours.
# The sanitized suites leave such threads out (and threads ended inside the module's start-up, whose
# unwind is rethrown the same way); the plain suites keep them.
CALLBACKS_AT_EXIT = not SANITIZED

# The address sanitizer's runtime of this compiler does not hold its allocator's locks across
# fork(): a child forked while another thread of the parent is inside the runtime's allocator (a
# thread of ours serving, writing or setting up, preempted there on a loaded machine) finds that
# lock held for ever, and hangs in the runtime's own free() or malloc() before any code of ours
# runs (seen with gdb: SizeClassAllocator64::ReturnToAllocator, in the child's finalisation). The
# sanitized suites fork only where no thread of ours runs; the plain suites fork beside them.
FORKS_BESIDE_THREADS = not SANITIZED
forks_beside_threads = pytest.mark.skipif(
    not FORKS_BESIDE_THREADS, reason="the sanitizer's allocator is not fork-safe beside running threads")

# The time-out a call gives when a peer of the tests' own must keep pace for it to succeed (a relay
# or a scripted server in Python, sending a little at a time): on a machine loaded to twice its
# cores such a peer may wait a few seconds for the processor between two sends, which a call with
# a shorter time-out takes for a silent peer. A test that needs a transfer longer than the
# time-out sizes it from this.
PACED_PEER_TIMEOUT_MS = 5000


class KilledAfter(tuple):
    """The command line of killed_after; `seconds`: its bound, stretched."""

    def __new__(cls, seconds):
        killer = super().__new__(cls, ("timeout", "-s", "KILL", str(seconds)))
        killer.seconds = seconds
        return killer


def killed_after(seconds):
    """A wrapper command that ends a child still running after `seconds` (stretched by SLOWDOWN).
    Interpreter.run leaves such a child that long, and its output is kept."""
    return KilledAfter(seconds * SLOWDOWN)


class Interpreter:
    """Runs Python code in a fresh interpreter that imports the module from the build folder."""

    def __init__(self, base):
        self.base = Path(base)

    def command(self, code, *args, env=None, wrapper=(), memory_limit=None):
        """The command line and environment that run `code`; `wrapper`: a command line the
        interpreter runs under (its last word takes the command); `memory_limit`: the bytes the
        child may hold, past which its allocations fail (or, under the address sanitizer, whose
        shadow memory needs terabytes of address space, past which it is ended)."""
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
        environment["PELKBASEDIR"] = str(self.base)
        environment.update(env or {})
        if memory_limit and os.environ.get("RZ_SANITIZER_PRELOAD"):
            options = environment.get("ASAN_OPTIONS", "")
            environment["ASAN_OPTIONS"] = f"{options}:hard_rss_limit_mb={memory_limit >> 20}".lstrip(":")
        elif memory_limit:
            wrapper = (*wrapper, "prlimit", f"--as={memory_limit}")
        prologue = f"import sys\nsys.path.insert(0, {str(BUILD_DIR)!r})\n"
        return [*wrapper, sys.executable, "-c", prologue + textwrap.dedent(code), *args], environment

    def run(self, code, *args, env=None, check=True, wrapper=(), memory_limit=None):
        command, environment = self.command(code, *args, env=env, wrapper=wrapper, memory_limit=memory_limit)
        # A child's whole run: two minutes, or a while after the wrapper's own bound has ended it.
        bound = max(120 * SLOWDOWN, wrapper.seconds + 30 * SLOWDOWN if isinstance(wrapper, KilledAfter) else 0)
        result = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=bound)
        if check and result.returncode != 0:
            raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    def log_file(self):
        """The log file the module writes for a process of this interpreter."""
        return Path(self.run("""
            import os
            exe = os.path.basename(os.readlink("/proc/self/exe"))
            folder = "/var/log" if os.access("/var/log", os.W_OK) else os.path.expanduser("~/.local/state/log")
            print(os.path.join(folder, exe + ".log"))
            """).stdout.strip())


@pytest.fixture
def fresh(tmp_path):
    """A fresh interpreter with its own prepared base directory."""
    return Interpreter(prepare_basedir(tmp_path / "base"))


@pytest.fixture
def fake_browser(tmp_path, monkeypatch):
    """Sends the pages the module opens to tests/peers/fake_browser.py (through the real xdg-open),
    which follows them trusting the CA file given; gives the log of the URLs it opened."""
    def use(ca):
        log = tmp_path / "browser.log"
        monkeypatch.setenv("BROWSER", str(Path(__file__).resolve().parents[1] / "peers" / "fake_browser.py"))
        monkeypatch.setenv("FAKE_BROWSER_LOG", str(log))
        monkeypatch.setenv("FAKE_BROWSER_CA", str(ca))
        monkeypatch.delenv("DISPLAY", raising=False)
        monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
        return log
    return use
