"""A peer's process tree frozen for a while and always continued again: what a test does when it
must prove that an answer came without the peer."""
import contextlib
import os
import signal
import time

STOP_SECONDS = 10


def _children():
    """{parent pid: [child pids]} of every process there is now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue  # ended while we looked
            children.setdefault(parent, []).append(int(entry))
    return children


def _signal(pid, number):
    """True when the signal reached the process, False when it has ended."""
    try:
        os.kill(pid, number)
        return True
    except ProcessLookupError:
        return False


def _wait_stopped(pid):
    """Returns once `pid` is stopped or gone: a stop signal takes effect a moment after it is sent,
    and a process that still runs could fork a child unseen or answer a request."""
    deadline = time.monotonic() + STOP_SECONDS
    while True:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return
        if state in "TtZX":
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} did not stop (state {state})")
        time.sleep(0.01)


def _tree(root):
    children = _children()
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, ()))
    return found


def continue_tree(root):
    """Continues `root` and all its descendants: what a freezing process that was killed inside
    its frozen block (a probe past its time-out) leaves stopped."""
    for pid in _tree(root):
        _signal(pid, signal.SIGCONT)


@contextlib.contextmanager
def frozen(root):
    """Stops the process `root` and every descendant it has at that moment, and on the way out
    continues each one it stopped, whatever happened inside. Parents stop before their children
    are listed, so none forks a child unseen; a process that ends meanwhile is passed over (only a
    missing `root` is an error). Yields the stopped pids."""
    stopped = []
    try:
        if not _signal(root, signal.SIGSTOP):
            raise ProcessLookupError(f"no process {root} to freeze")
        level = [root]
        while level:
            stopped.extend(level)
            for pid in level:
                _wait_stopped(pid)
            children = _children()
            level = [child for pid in level for child in children.get(pid, ())
                     if child not in stopped and _signal(child, signal.SIGSTOP)]
        yield stopped
    finally:
        for pid in reversed(stopped):
            _signal(pid, signal.SIGCONT)
