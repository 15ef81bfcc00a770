"""The servers the tests start: one whose port another process took between the pick and the start
comes up on a fresh port, and one that cannot start says why."""
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import common, dnsmasq, tinyproxy  # noqa: E402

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
