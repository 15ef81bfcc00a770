"""A relay on loopback that carries each connection to a server at a pace of its own, in a process of
its own (clients may keep the interpreter lock while they wait): a steady rate both ways, as a
slow branch link has, or the server's bytes handed on one at a time.
Usage: python3 -m peers.slow_link TARGET_PORT BYTES_PER_SECOND; prints the relay's port and relays
until standard input closes."""
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

FULL_SPEED = (65536, 0.0)


def _copy(source, target, pace):
    """Moves bytes from `source` to `target`, at most `chunk` bytes at a time, each chunk held
    `seconds_per_byte` for each of its bytes before it goes on; then closes both ways."""
    chunk, seconds_per_byte = pace
    try:
        while True:
            data = source.recv(chunk)
            if not data:
                break
            if seconds_per_byte:
                time.sleep(len(data) * seconds_per_byte)
            target.sendall(data)
    except OSError:
        pass
    for end in (source, target):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(target_port, up=FULL_SPEED, down=FULL_SPEED):
    """Starts relaying to 127.0.0.1:target_port in threads of this process: `up` is the pace of
    the client's bytes, `down` that of the server's, each (chunk, seconds per byte). Returns the
    relay's port. A paced client gets a receive window of one chunk, as a slow link keeps few bytes
    in flight: the rest of what it writes waits in its own send queue."""
    listener = socket.socket()
    if up[1]:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, up[0])  # before listen: connections inherit it
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def accept():
        while True:
            client, _ = listener.accept()
            server = socket.create_connection(("127.0.0.1", target_port))
            threading.Thread(target=_copy, args=(client, server, up), daemon=True).start()
            threading.Thread(target=_copy, args=(server, client, down), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def steady(bytes_per_second):
    """The pace of a link that moves `bytes_per_second`, in chunks of a sixteenth of a second."""
    return (max(1, bytes_per_second // 16), 1.0 / bytes_per_second)


class Peer:
    """A module of this package run as `python3 -m peers.NAME ARGS` that prints its port first and
    runs until its standard input closes."""

    def __init__(self, name, *args):
        self.process = subprocess.Popen([sys.executable, "-m", f"peers.{name}", *map(str, args)],
                                        cwd=Path(__file__).resolve().parents[1],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


class SlowLink(Peer):
    """A link of `bytes_per_second` each way to the server at `target_port`."""

    def __init__(self, target_port, bytes_per_second):
        super().__init__("slow_link", target_port, bytes_per_second)


def main(target_port, bytes_per_second):
    pace = steady(bytes_per_second)
    print(relay(target_port, up=pace, down=pace), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
