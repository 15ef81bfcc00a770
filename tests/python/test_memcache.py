"""PelkMemcacheClient against a loopback double of the cache service, which journals the
connection of every request. The double runs in a process of its own: the client's methods keep
the interpreter lock while they wait."""
import os
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.cache_service import CacheProcess, CacheService  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402


@pytest.fixture
def cache(tmp_path):
    service = CacheProcess(tmp_path)
    yield service
    service.stop()


@pytest.fixture
def client(r, cache):
    return r.pelkmemcache.PelkMemcacheClient(str(cache.port))


def test_the_table_over_one_kept_connection(client, cache):
    assert repr(client) == str(client) == "PelkMemCacheClient" and client.token == ""
    assert client.count() == 0  # no count key: the default "0"
    assert client.get("a#b") is None and client.get("a#b", "") == b"" and client.get("a#b", "dé") == "dé".encode()
    assert client.set("a#b", "vé") is True and client.last_error == "OK"
    assert client.set("k", b"\0\xff" * 40000, 60) is True
    state = cache.state()
    assert state["store"] == {"a#b": "vé".encode(), "k": b"\0\xff" * 40000}
    assert state["ttls"] == {"a#b": -1, "k": 60}
    assert client.get("a#b") == "vé".encode() and client.get("k", "x") == b"\0\xff" * 40000
    assert client.exists("k") is True and client.exists("nope") is False
    assert client.count() == 2
    assert client.delete("k") is True and client.delete("k") is False and client.last_error == "Not found"
    assert client.set("a#b", None) is True
    state = cache.state()
    assert state["store"] == {}
    # Keys travel encoded: a raw "#" would start a fragment and never reach the service.
    assert all("#" not in path for _, _, path, _ in state["journal"])
    assert state["connections"] == [1] and state["logins"] == 0
    assert client.user() and client.token == ""


def test_a_forked_child_sends_on_a_connection_of_its_own(client, cache):
    # The parent's kept connection is the parent's: a child's request on it would mix with the
    # parent's exchanges.
    assert client.set("parent", "1") is True
    child = os.fork()
    if child == 0:
        os._exit(0 if client.set("child", "2") is True else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    assert client.set("parent", "3") is True
    keys = [(path.split("key=")[1].split("&")[0], connection) for connection, _, path, _ in cache.state()["journal"]]
    assert keys == [("parent", 1), ("child", 2), ("parent", 1)]


def test_service_failures_are_results_not_exceptions(client, cache):
    cache.set(status=500)
    assert client.get("k", "d") == b"d" and client.last_error == "Http Error getting k: 500"
    assert client.get("k") is None
    assert client.set("k", b"v") is False and client.last_error == "failure"
    cache.set(status=0, count_text="abc")
    with pytest.raises(Exception, match="abc"):
        client.count()
    cache.stop()
    assert client.delete("k") is False and client.last_error
    assert client.set("k", None) is True
    assert client.exists("k") is False and client.get("k", "d") == b"d" and client.get("k") is None


def test_a_dropped_connection_or_another_port_gives_a_new_connection(r, tmp_path):
    first = CacheProcess(tmp_path)
    second = CacheProcess(tmp_path)
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(first.port), timeout=5000)
        assert client.set("k", b"1") and client.set("k", b"2")
        port = first.port
        first.stop()  # drops the kept connection
        first = CacheProcess(tmp_path, port)
        assert client.get("k") is None and client.set("k", b"3")
        assert first.state()["connections"] == [1]
        other = r.pelkmemcache.PelkMemcacheClient(port=str(second.port), use_tls=False)
        assert other.set("x", b"y") and second.state()["store"] == {"x": b"y"}
    finally:
        first.stop()
        second.stop()


def test_a_time_out_of_zero_or_less_means_none(r, cache):
    for timeout in (0, -1):
        client = r.pelkmemcache.PelkMemcacheClient(str(cache.port), timeout=timeout)
        assert client.set("k", b"v") is True and client.get("k") == b"v", client.last_error


def test_arguments_and_docs(r, client):
    with pytest.raises(TypeError, match=r"PelkMemCacheClient.set_value\(key"):
        client.set("k")
    with pytest.raises(TypeError, match=r"TPyPelkMemCacheClient.__init__"):
        r.pelkmemcache.PelkMemcacheClient(1)
    assert r.pelkmemcache.__doc__ == "Provide interfaces to pelk memcache http server"
    assert r.pelkmemcache.PelkMemcacheClient.__doc__.startswith("TPyPelkMemCacheClient.__init__(port='11212'")
    assert r.pelkmemcache.PelkMemcacheClient.get.__doc__ == "get(key: str, default='') -> str : Get value of a key"


def test_methods_keep_the_interpreter_lock(r, tmp_path):
    # A double in this process cannot answer while a method holds the lock: the request times out.
    service = CacheService(tmp_path)
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(service.port), timeout=1000)
        assert client.set("k", b"v") is False and client.last_error
    finally:
        service.stop()


def _reply(body, *headers, status="200 OK"):
    return "".join([f"HTTP/1.1 {status}\r\n", *(h + "\r\n" for h in headers), "\r\n", body])


CHUNKED = _reply("3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", "Transfer-Encoding: chunked")


@pytest.mark.parametrize("script, value, connections", [
    ([[CHUNKED, False]], b"abcde", 1),
    # get asks HEAD, then GET. The server ends the connection: the next request opens another.
    ([[_reply("one", "Content-Length: 3", "Connection: close"), False]], b"one", 4),
    ([[_reply("to the end"), True]], b"to the end", 4),
    # An interim reply comes before the final one.
    ([[_reply("", status="100 Continue") + _reply("v", "Content-Length: 1"), False]], b"v", 1),
    # An idle close before the second request: reopened once, unseen by the caller.
    ([[_reply("v", "Content-Length: 1"), True]], b"v", 4),
])
def test_reply_framings_and_kept_connection(r, tmp_path, script, value, connections):
    double = ScriptedHttp(script, tmp_path / "log")
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=5000)
        assert client.get("k") == value and client.get("k") == value
        assert double.connections() == connections
    finally:
        double.stop()


@pytest.mark.parametrize("reply, close, error", [
    ("HTTP/1.1 2OO OK\r\n\r\n", False, "bad status line"),
    ("SSH-2.0-OpenSSH\r\n\r\n", False, "bad status line"),
    (_reply("", "X-Big: " + "a" * 70000), False, "header is larger than"),
    (_reply("", *[f"X-{n}: v" for n in range(200)]), False, "more than 100 header lines"),
    (_reply("", " folded"), False, "folded header line"),
    (_reply("", "no colon"), False, "bad header line"),
    (_reply("abc", "Content-Length: 3", "Content-Length: 4"), False, "two different Content-Length"),
    (_reply("abc", "Content-Length: -3"), False, "bad Content-Length"),
    (_reply("abc", "Transfer-Encoding: gzip"), False, "unsupported transfer coding"),
    (_reply("zz\r\nabc\r\n", "Transfer-Encoding: chunked"), False, "bad chunk size"),
    (_reply("3\r\nabcdef\r\n0\r\n\r\n", "Transfer-Encoding: chunked"), False, "chunk longer than its size"),
    (_reply("abc", "Content-Length: 10"), True, "closed before the reply was complete"),
    ("", True, "closed the connection without a reply"),
    (None, False, "No reply within 300 ms"),
])
def test_malformed_or_missing_replies_give_the_default_and_an_error(r, tmp_path, reply, close, error):
    double = ScriptedHttp([[reply, close]], tmp_path / "log")
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=300)
        assert client.get("k", "d") == b"d" and error in client.last_error
    finally:
        double.stop()


def test_signals_during_a_wait_do_not_end_it(r, tmp_path):
    # A signal that interrupts the wait for a slow reply is not a time-out: the wait goes on.
    double = ScriptedHttp([[_reply("v", "Content-Length: 1"), False, 0.4]], tmp_path / "log")
    previous = signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=3000)
        assert client.get("k", "d") == b"v", client.last_error
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        double.stop()


@pytest.mark.parametrize("port", [
    "{port}/x?",              # would change the request's path
    "1@127.0.0.1:{port}",     # would be read as a user name before another host and port
    "{port}#", " {port}", "+{port}", "0", "65536", "", "0x50",
])
def test_a_port_that_is_not_a_port_number_sends_nothing(r, cache, port):
    client = r.pelkmemcache.PelkMemcacheClient(port.format(port=cache.port))
    assert client.set("k", b"v") is False and "Invalid port" in client.last_error
    assert client.get("k", "d") == b"d" and client.get("k") is None and client.exists("k") is False
    assert client.delete("k") is False and "a number from 1 to 65535" in client.last_error
    assert cache.state()["journal"] == []


@pytest.mark.parametrize("operation, result", [
    (lambda client: client.get("k", "d"), b"d"),
    (lambda client: client.get("k"), None),
    (lambda client: client.set("k", b"v"), False),
    (lambda client: client.exists("k"), False),
])
def test_a_time_out_is_not_tried_again(r, tmp_path, operation, result):
    # Each attempt would hold the interpreter lock for the whole time-out once more.
    double = ScriptedHttp([[None, False]], tmp_path / "log")
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=300)
        assert operation(client) == result and "No reply within 300 ms" in client.last_error
        assert double.connections() == 1
    finally:
        double.stop()


def test_a_tls_handshake_that_never_ends_is_not_tried_again(r, tmp_path):
    double = ScriptedHttp([[None, False]], tmp_path / "log")  # takes the connection, answers nothing
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), use_tls=True, timeout=300)
        assert client.set("k", b"v") is False and client.last_error
        assert double.connections() == 1
    finally:
        double.stop()


@pytest.mark.parametrize("reply", [
    _reply("abc", "Content-Length: 300000000"),
    _reply("10000001\r\nabc", "Transfer-Encoding: chunked"),
])
def test_a_reply_past_the_bound_is_refused_at_once(r, tmp_path, reply):
    double = ScriptedHttp([[reply, False]], tmp_path / "log")
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=3000)
        assert client.get("k", "d") == b"d" and "larger than 268435456 bytes" in client.last_error
        assert double.connections() == 1
    finally:
        double.stop()


def test_a_trickled_reply_is_bounded_as_a_whole(r, tmp_path):
    # 20 bytes at 2 a second: every read comes within the time-out, the exchange does not.
    double = ScriptedHttp([[_reply("v" * 20, "Content-Length: 20"), False, 0, 0.5]], tmp_path / "log")
    try:
        client = r.pelkmemcache.PelkMemcacheClient(str(double.port), timeout=1000)
        started = time.monotonic()
        assert client.get("k", "d") == b"d" and "No reply within 1000 ms" in client.last_error
        assert time.monotonic() - started < 5  # the whole reply would take 10 s
        assert double.connections() == 1
    finally:
        double.stop()
