"""The servers the tests start: one whose port another process took between the pick and the start
comes up on a fresh port, and one that cannot start says why; the network namespaces of runs
beside each other stay apart; a frozen peer is always continued."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import common, dnsmasq, netns, processes, tinyproxy  # noqa: E402

RECORD = "_ldap._tcp.samdom.test,dc1.samdom.test,389"


def start_dnsmasq(tmp_path):
    server = dnsmasq.Dnsmasq([RECORD])
    return server, server.port, lambda: common.srv_answer("127.0.0.1", server.port, RECORD.split(",")[0]) == (0, 1)


def start_tinyproxy(tmp_path):
    server = tinyproxy.Tinyproxy(tmp_path)
    return server, server.port, lambda: common.holds_port(server.process.pid, server.port)


@pytest.mark.parametrize("module,start,taken_by", [(dnsmasq, start_dnsmasq, "tcp"), (dnsmasq, start_dnsmasq, "udp"),
                                                    (tinyproxy, start_tinyproxy, "tcp")])
def test_a_port_taken_after_the_pick_is_left_for_a_fresh_one(module, start, taken_by, tmp_path, monkeypatch):
    # Another process holds the first pick: a listener (which a mere connect would take for the
    # server) or a datagram socket (dnsmasq binds both kinds).
    kind = socket.SOCK_STREAM if taken_by == "tcp" else socket.SOCK_DGRAM
    with socket.socket(socket.AF_INET, kind) as holder:
        holder.bind(("127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            holder.listen()
        taken = holder.getsockname()[1]
        picks = iter([taken])
        monkeypatch.setattr(module, "free_port", lambda udp=False: next(picks, None) or common.free_port(udp))
        server, port, serving = start(tmp_path)
        try:
            assert port != taken
            assert serving()
        finally:
            (server.close if module is dnsmasq else server.stop)()


def test_a_server_that_cannot_start_says_why():
    with pytest.raises(common.StartFailed, match="(?s)dnsmasq exited with 1: .*invalid port number"):
        dnsmasq.Dnsmasq(["bad,record,port"])


@pytest.mark.skipif(not netns.available(), reason="needs root and ip")
@pytest.mark.parametrize("other_pid", [lambda pid: pid + 10000, lambda pid: pid], ids=["same-last-digits", "same-pid"])
def test_namespace_pairs_of_other_runs_are_neither_shared_nor_removed(other_pid, monkeypatch):
    # Another run (another build tree) beside this one: a process id ending in the same digits
    # gets namespaces of its own; one whose namespaces cannot be made leaves ours in place.
    ours = netns.NamespacePair(250)
    try:
        real = os.getpid()
        monkeypatch.setattr(netns.os, "getpid", lambda: other_pid(real))
        try:
            netns.NamespacePair(250).close()
        except Exception:
            assert other_pid(real) == real
        listed = netns._ip("netns", "list").stdout
        assert all(name in listed for name in ours.names), listed
    finally:
        ours.close()


# A root process with two children that print their pids and sleep.
TREE = """
import subprocess, sys, time
children = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"]) for _ in range(2)]
print(*(child.pid for child in children), flush=True)
time.sleep(600)
"""


class Tree:
    def __init__(self):
        self.root = subprocess.Popen([sys.executable, "-c", TREE], stdout=subprocess.PIPE, text=True)
        self.children = [int(pid) for pid in self.root.stdout.readline().split()]

    def alive(self):
        return [self.root.pid] * (self.root.poll() is None) + self.children

    def close(self):
        for pid in self.children:
            processes._signal(pid, signal.SIGKILL)
        self.root.kill()
        self.root.wait()


def state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def running_again(pid):
    """True once `pid` has left the stopped state (a continue takes effect a moment after it is sent)."""
    deadline = time.monotonic() + 10
    while state(pid) == "T" and time.monotonic() < deadline:
        time.sleep(0.01)
    return state(pid) != "T"


def ended_process():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def list_an_ended_child_too(tree, monkeypatch):
    # A child listed that ends before its stop: a worker of the peer's that finished its job.
    listed = processes._children
    gone = ended_process()
    monkeypatch.setattr(processes, "_children", lambda: {**listed(), tree.root.pid: [*tree.children, gone]})


def end_the_root(tree):
    tree.root.kill()
    tree.root.wait()


def fail(tree):
    raise KeyError("inside")


# How the frozen time goes wrong: (what happens before, what happens inside, what leaves the block).
FREEZES = {
    "a listed process ended before its stop": (list_an_ended_child_too, lambda tree: None, None),
    "a stopped process ended inside": (lambda tree, monkeypatch: None, end_the_root, None),
    "the frozen work failed": (lambda tree, monkeypatch: None, fail, KeyError),
}


@pytest.mark.parametrize("case", FREEZES)
def test_a_frozen_tree_is_stopped_whole_and_always_continued(case, monkeypatch):
    before, inside, raised = FREEZES[case]
    tree = Tree()
    try:
        before(tree, monkeypatch)
        try:
            with processes.frozen(tree.root.pid) as stopped:
                assert stopped[0] == tree.root.pid and sorted(stopped[1:]) == sorted(tree.children)
                assert [state(pid) for pid in tree.alive()] == ["T"] * 3
                inside(tree)
        except Exception as error:
            assert raised is not None and isinstance(error, raised), repr(error)
        else:
            assert raised is None
        assert all(running_again(pid) for pid in tree.alive())
    finally:
        tree.close()


def test_freezing_a_process_that_is_gone_says_so():
    with pytest.raises(ProcessLookupError):
        with processes.frozen(ended_process()):
            pass


FREEZER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from peers.processes import frozen
with frozen(int(sys.argv[2])):
    print("frozen", flush=True)
    time.sleep(600)
"""


def test_a_tree_left_frozen_by_a_killed_freezer_is_continued():
    tree = Tree()
    try:
        freezer = subprocess.Popen([sys.executable, "-c", FREEZER, str(Path(__file__).resolve().parents[1]),
                                    str(tree.root.pid)], stdout=subprocess.PIPE, text=True)
        assert freezer.stdout.readline() == "frozen\n"
        freezer.kill()  # as a time-out kills a probe: its block never ends
        freezer.wait()
        assert [state(pid) for pid in tree.alive()] == ["T"] * 3
        processes.continue_tree(tree.root.pid)
        assert all(running_again(pid) for pid in tree.alive())
    finally:
        tree.close()
