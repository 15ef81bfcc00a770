"""dnsmasq on a free loopback port, answering only the SRV records it is given."""
import socket
import struct
import subprocess
import time

from .common import stop


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port, name):
    """True when the server answers an SRV query for `name` (a hand-made query, no resolver needed)."""
    query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    query += b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00"
    query += struct.pack(">HH", 33, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(query, ("127.0.0.1", port))
            return s.recv(4096)[:2] == b"\x12\x34"
        except OSError:
            return False


class Dnsmasq:
    """`records`: "name,target,port[,priority,weight]" texts, as dnsmasq's --srv-host takes them."""

    def __init__(self, records):
        self.port = _free_udp_port()
        self.server = f"127.0.0.1:{self.port}"
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=127.0.0.1",
                f"--port={self.port}"] + [f"--srv-host={record}" for record in records]
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not _answers(self.port, records[0].split(",")[0]):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise RuntimeError("dnsmasq did not start")
            time.sleep(0.05)

    def close(self):
        stop(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
