"""Two network namespaces joined by a veth pair, with a private /24 between them; the agents and
the file server of the peer-cache tests run inside them. Everything made is removed on close,
also after a failure."""
import json
import os
import queue
import subprocess
import threading
import time

from .slowdown import SLOWDOWN

IP = "/usr/sbin/ip"


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True, timeout=20)


def available():
    return os.geteuid() == 0 and os.path.exists(IP)


class NamespacePair:
    """Namespaces <tag>a and <tag>b; veth ends "rzpc<n>a" in a (10.<subnet>.1) and "rzpc<n>b" in b (.2)."""

    def __init__(self, subnet):
        # Namespace names are machine-wide: the whole process id keeps those of test runs beside
        # this one (other build trees) apart. The links are made inside the namespaces, where
        # no other run's names are.
        tag = f"rzpc{os.getpid()}x{subnet}"
        self.names = (tag + "a", tag + "b")
        self.links = (f"rzv{os.getpid() % 10000}{subnet}a", f"rzv{os.getpid() % 10000}{subnet}b")
        self.addresses = (f"10.231.{subnet}.1", f"10.231.{subnet}.2")
        self._made = []
        try:
            for name in self.names:
                _ip("netns", "add", name)
                self._made.append(name)
                _ip("-n", name, "link", "set", "lo", "up")
            _ip("link", "add", self.links[0], "netns", self.names[0], "type", "veth", "peer", "name", self.links[1],
                "netns", self.names[1])
            for name, link, address in zip(self.names, self.links, self.addresses):
                _ip("-n", name, "addr", "add", address + "/24", "brd", "+", "dev", link)
                _ip("-n", name, "link", "set", link, "up")
        except BaseException:
            self.close()
            raise

    def command(self, index, *argv):
        """argv run inside namespace `index`."""
        return [IP, "netns", "exec", self.names[index], *argv]

    def close(self):
        # Deleting a namespace deletes the veth end inside it, and with it the other end. Only the
        # ones made here: a name that was taken belongs to someone else.
        while self._made:
            _ip("netns", "del", self._made.pop(), check=False)


class Agent:
    """A Python process that imports the module inside a namespace, with its own base directory."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_agent.py")

    def __init__(self, pair, index, base, build_dir, python="/usr/bin/python3"):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
        env["PELKBASEDIR"] = str(base)
        self.process = subprocess.Popen(pair.command(index, python, self.SCRIPT, str(build_dir)), env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.output = []  # what the module wrote on standard output besides the replies
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, name, *args, timeout=120 * SLOWDOWN, **kwargs):
        self.process.stdin.write(json.dumps([name, list(args), kwargs]) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"{name} did not answer within {timeout} s") from None
            if line is None:
                raise RuntimeError(f"agent exited with {self.process.wait(5)}")
            if line.startswith("@@"):
                reply = json.loads(line[2:])
                if "error" in reply and "stats" not in reply:
                    raise RuntimeError(reply["error"])
                return reply
            self.output.append(line.rstrip("\n"))

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
