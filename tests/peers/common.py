"""Free ports, starting a server on them, waiting for a port to listen, and stopping started
processes.

The one rule for ports: a server that runs in the test's own process binds port 0 and reports the
port the kernel gave it, which no other bind can take; a server whose port is chosen before it
starts (a process of its own, or a listener of the module named by a setting) gets it from
`free_port` and starts again on fresh ports when it could not bind (`start_on_free_ports`).

A port found free is free only for a moment: until the server binds it, another test may bind it.
Ports are picked outside the range of outgoing connections' local ports, which makes that rare,
and a server is started through `start_on_free_ports`, which picks fresh ports and starts it again
when it exits before it listens, and a port counts as listening only when the started process
itself holds the listening socket."""
import os
import random
import socket
import struct
import subprocess
import tempfile
import time

ATTEMPTS = 5


class StartFailed(RuntimeError):
    """The started server did not come up on its port: it ended before it listened, or another
    process holds the port (taken meanwhile, most often); fresh ports may do."""


def _ephemeral_ports():
    """The range the kernel takes local ports from: for outgoing connections and for binds to port 0."""
    try:
        low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _is_free(port, udp):
    kinds = (socket.SOCK_STREAM, socket.SOCK_DGRAM) if udp else (socket.SOCK_STREAM,)
    for kind in kinds:
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_port(udp=False):
    """A loopback port free for TCP; with `udp`, free for UDP as well, for servers that bind both.

    It is picked below the kernel's ephemeral range, so no outgoing connection and no bind to port
    0 (another test's client or in-process server) can take it before the server binds it; only
    another pick of this function can, which the random choice over thousands of ports makes rare."""
    low, _ = _ephemeral_ports()
    if low - 1 >= 20000:
        for _ in range(200):
            port = random.randint(10000, low - 1)
            if _is_free(port, udp):
                return port
    while True:
        with socket.socket() as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
        if _is_free(port, udp):
            return port


def _socket_inodes(pid, protocol, port):
    """Inodes of the sockets of `protocol` ("tcp" or "udp") bound to `port` in the network
    namespace of process `pid`; for TCP, the listening ones only."""
    inodes = set()
    for table in (protocol, protocol + "6"):
        try:
            lines = open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and (protocol == "udp" or fields[3] == "0A"):
                inodes.add(fields[9])
    return inodes


def holds_port(pid, port, protocol="tcp"):
    """True when process `pid` holds a socket bound to `port` (listening, for TCP)."""
    inodes = _socket_inodes(pid, protocol, port)
    if not inodes:
        return False
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def start_process(argv, **options):
    """Popen with the standard error kept in an anonymous file, for the reports of `output`."""
    errors = tempfile.TemporaryFile()
    options.setdefault("stdout", subprocess.DEVNULL)
    process = subprocess.Popen(argv, stderr=errors, **options)
    process.errors = errors
    return process


def output(process, limit=2000):
    """The end of what `process` (from start_process) wrote on its standard error."""
    errors = getattr(process, "errors", None)
    if errors is None:
        return ""
    errors.seek(0)
    return errors.read().decode(errors="replace")[-limit:]


def wait_listening(port, timeout=10.0, process=None):
    """Waits until something listens on 127.0.0.1:`port`; with `process`, until that process does,
    raising StartFailed as soon as it ends, or at the deadline when another process holds the port."""
    deadline = time.monotonic() + timeout
    while True:
        if process is not None and process.poll() is not None:
            raise StartFailed(f"exited with {process.returncode} before listening on 127.0.0.1:{port}: "
                             f"{output(process)}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                if process is None or holds_port(process.pid, port):
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            if process is not None and _socket_inodes(process.pid, "tcp", port):
                raise StartFailed(f"another process listens on 127.0.0.1:{port}: {output(process)}")
            raise RuntimeError(f"nothing listens on 127.0.0.1:{port}" + (f": {output(process)}" if process else ""))
        time.sleep(0.05)


def start_listening(argv, ports, **options):
    """Starts `argv` (start_process) and waits until it listens on each of `ports`; stops it and
    raises when it does not."""
    process = start_process(argv, **options)
    try:
        for port in ports:
            wait_listening(port, process=process)
    except BaseException:
        stop(process)
        raise
    return process


def start_on_free_ports(start, attempts=ATTEMPTS):
    """Calls `start()`, which picks its ports, starts its server and waits for it (stopping it when
    it fails), again with fresh ports while it raises StartFailed; the last failure is raised."""
    for attempt in range(attempts):
        try:
            return start()
        except StartFailed:
            if attempt == attempts - 1:
                raise


def srv_answer(address, port, name, timeout=0.2):
    """(response code, number of answers) of a DNS server at `address`:`port` to an SRV query for
    `name`, or None when it does not answer in time; a hand-made query, no resolver needed."""
    query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    query += b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00"
    query += struct.pack(">HH", 33, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(query, (address, port))
            reply = s.recv(4096)
        except OSError:
            return None
    if len(reply) < 12 or reply[:2] != b"\x12\x34":
        return None
    return reply[3] & 0x0F, struct.unpack(">H", reply[6:8])[0]


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    errors = getattr(process, "errors", None)
    if errors is not None:
        errors.close()
