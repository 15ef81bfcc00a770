"""PelkMemcacheClient set and get(key, default) over one kept connection, against http.client and
requests.Session keep-alive loops doing the same exchanges, all with the same small C++ cache
server (cpp-httplib) on loopback. Prints ops/s and the p50/p99 latency of each, at 100 B and 64 KiB.
The clients take turns, so that the load of a shared machine falls on all of them alike."""
import gc
import http.client
import os
import socket
import subprocess
from urllib.parse import quote

from harness import Benchmark, interleaved_latencies, machine_load

BUILD = os.environ.get("RZ_BUILD_DIR", str(os.path.join(os.path.dirname(__file__), "..", "build")))
SIZES = [("100 B", 100), ("64 KiB", 64 * 1024)]
SECONDS = 3.0


def _ours(r, port, value):
    client = r.pelkmemcache.PelkMemcacheClient(str(port))
    return (lambda: client.set("bench", value)), (lambda: client.get("bench", ""))


def _http_client(port, value):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    target = "/?key=" + quote("bench")

    def set_():
        connection.request("POST", target + "&ttl=-1", body=value, headers={"Content-Type": "application/binary"})
        connection.getresponse().read()

    def get():
        connection.request("GET", target)
        return connection.getresponse().read()
    return set_, get


def _floor(port, value):
    """The least any client can take: fixed request bytes written to a kept socket and the reply
    read by its Content-Length, with no parsing beyond that. Printed as a reference."""
    connection = socket.create_connection(("127.0.0.1", port))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = "Host: 127.0.0.1\r\nConnection: keep-alive\r\nKeep-Alive: 10000\r\n"
    set_request = (f"POST /?key=bench&ttl=-1 HTTP/1.1\r\n{head}Content-Type: application/binary\r\n"
                   f"Content-Length: {len(value)}\r\n\r\n").encode() + value
    get_request = f"GET /?key=bench HTTP/1.1\r\n{head}\r\n".encode()

    buffer = bytearray(256 * 1024)
    view = memoryview(buffer)

    def exchange(request):
        connection.sendall(request)
        have = connection.recv_into(view)
        while (end := buffer.find(b"\r\n\r\n", 0, have)) < 0:
            have += connection.recv_into(view[have:])
        start = buffer.find(b"Content-Length: ", 0, end) + 16
        total = end + 4 + int(buffer[start:buffer.find(b"\r\n", start)])
        while have < total:
            have += connection.recv_into(view[have:])
        return bytes(view[end + 4:total])
    return (lambda: exchange(set_request)), (lambda: exchange(get_request))


def _requests(port, value):
    import requests
    session = requests.Session()
    url = f"http://127.0.0.1:{port}/"

    def set_():
        session.post(url, params={"key": "bench", "ttl": -1}, data=value,
                     headers={"Content-Type": "application/binary"}).content

    def get():
        return session.get(url, params={"key": "bench"}).content
    return set_, get


def _report(benchmark, r):
    server = subprocess.Popen([os.path.join(BUILD, "bench", "cache_server")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        print(f"{benchmark.name}: {machine_load()}")
        for size_name, size in SIZES:
            value = os.urandom(size)
            clients = {}
            for peer, make in [("ours", lambda: _ours(r, port, value)), ("http.client", lambda: _http_client(port, value)),
                               ("requests", lambda: _requests(port, value)),
                               ("floor", lambda: _floor(port, value))]:
                try:
                    clients[peer] = make()
                except ImportError as missing:
                    print(f"{'':50} {peer}: not available ({missing})")
            for index, operation in enumerate(["set", "get(key, default)"]):
                name = f"{benchmark.name} {operation} {size_name}"
                figures = interleaved_latencies({peer: works[index] for peer, works in clients.items()}, SECONDS)
                for peer, (ops, p50, p99) in figures.items():
                    ratio = ops / figures["http.client"][0]
                    print(f"{name:50} {peer:12} {ops:10.0f} ops/s  p50 {p50:8.1f} us  p99 {p99:8.1f} us  "
                          f"x{ratio:.2f} of http.client")
            # The server waits for its kept connections before it stops: the clients close theirs.
            clients.clear()
            gc.collect()
    finally:
        server.stdin.close()
        server.wait(timeout=10)


BENCHMARKS = [Benchmark("cache client", ours=None, custom_report=_report)]
