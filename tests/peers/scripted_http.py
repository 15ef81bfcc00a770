"""An HTTP double on loopback that answers each request with raw bytes given by the test, well
formed or not, in a process of its own (for clients that keep the interpreter lock while they
wait). Each reply is written as given; a reply of None sends nothing and holds the connection
open; after the last reply, the last one repeats. "close" after a reply closes the connection; a
third item, when given, is how many seconds to wait before replying; a fourth, when given, trickles
the body: the head goes at once, then one byte of the body every that many seconds, and on with
"x" up to the Content-Length the head announces (for at most TRICKLE_LIMIT seconds, then the
connection closes), or a fifth item's count of bytes every interval (a slow but steady body); a
fourth of 0 floods instead: the head, then the body again and again without end, as fast as the
client reads, until it closes.
Usage: scripted_http.py JSON  where JSON is [[reply-latin1-or-null, close(, delay(, interval(, step)))], ...]; prints the port
and serves until stdin closes; one line per accepted connection goes to stderr."""
import json
import socket
import subprocess
import sys
import threading
import time

TRICKLE_LIMIT = 30


def _read_request(connection, pending):
    """One request's bytes (head and Content-Length body); None when the peer closed."""
    while b"\r\n\r\n" not in pending:
        data = connection.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        data = connection.recv(65536)
        if not data:
            return None, b""
        rest += data
    return head, rest[length:]


def _trickle(connection, reply, interval, step=1):
    """The head of `reply` at once, then its body `step` bytes at a time, padded to the announced
    length."""
    head, _, body = reply.partition(b"\r\n\r\n")
    connection.sendall(head + b"\r\n\r\n")
    announced = len(body)
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            announced = int(value)
    ends = time.monotonic() + TRICKLE_LIMIT
    for at in range(0, announced, step):
        if time.monotonic() > ends:
            return
        time.sleep(interval)
        part = body[at:at + step]
        connection.sendall(part + b"x" * (min(step, announced - at) - len(part)))


def _flood(connection, reply, *_timing):
    """The head of `reply`, then its body over and over until the client gives up."""
    head, _, body = reply.partition(b"\r\n\r\n")
    connection.sendall(head + b"\r\n\r\n")
    block = (body or b"x") * max(1, 65536 // max(len(body), 1))
    while True:
        connection.sendall(block)


def _serve(connection, script, counter):
    pending = b""
    with connection:
        while True:
            head, pending = _read_request(connection, pending)
            if head is None:
                return
            reply, close, *timing = script[min(counter[0], len(script) - 1)]
            counter[0] += 1
            if reply is None:
                threading.Event().wait()
            if timing:
                time.sleep(timing[0])
            if len(timing) > 1:
                try:
                    send = _flood if timing[1] == 0 else _trickle
                    send(connection, reply.encode("latin-1"), *timing[1:])
                except OSError:  # the client gave up
                    return
                if close:
                    return
                continue
            if head.startswith(b"HEAD "):  # the head of the last reply, without its body
                end = reply.find("\r\n\r\n", max(reply.rfind("HTTP/1."), 0))
                reply = reply[:end + 4] if end >= 0 else reply
            connection.sendall(reply.encode("latin-1"))
            if close:
                return


def main(script):
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    counter = [0]

    def accept():
        while True:
            connection, _ = listener.accept()
            print("connection", file=sys.stderr, flush=True)
            threading.Thread(target=_serve, args=(connection, script, counter), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


class ScriptedHttp:
    """The double in its own process; `connections()` counts the connections it accepted so far."""

    def __init__(self, script, log_path):
        self.log = open(log_path, "w+")
        self.process = subprocess.Popen([sys.executable, __file__, json.dumps(script)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.port = int(self.process.stdout.readline())

    def connections(self):
        self.log.seek(0)
        return self.log.read().splitlines().count("connection")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.log.close()


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
