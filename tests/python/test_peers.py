"""The servers the tests start: one whose port another process took between the pick and the start
comes up on a fresh port, and one that cannot start says why; the network namespaces of runs
beside each other stay apart."""
import os
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import common, dnsmasq, netns, tinyproxy  # noqa: E402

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
