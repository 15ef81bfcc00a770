"""dnsmasq on a free loopback port, answering only the SRV records it is given."""
import time

from .common import StartFailed, free_port, holds_port, output, srv_answer, start_on_free_ports, start_process, stop


class Dnsmasq:
    """`records`: "name,target,port[,priority,weight]" texts, as dnsmasq's --srv-host takes them."""

    def __init__(self, records):
        self.process = None
        start_on_free_ports(lambda: self._start(records))

    def _start(self, records):
        # dnsmasq listens on TCP as well as UDP and exits when either is taken.
        self.port = free_port(udp=True)
        self.server = f"127.0.0.1:{self.port}"
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=127.0.0.1",
                f"--port={self.port}"] + [f"--srv-host={record}" for record in records]
        self.process = start_process(argv)
        deadline = time.monotonic() + 10
        # Answered by our dnsmasq: another test's server may have taken the port meanwhile.
        name = records[0].split(",")[0]
        while not (srv_answer("127.0.0.1", self.port, name) and holds_port(self.process.pid, self.port, "udp")):
            if self.process.poll() is not None:
                failure = StartFailed(f"dnsmasq exited with {self.process.returncode}: {output(self.process)}")
                self.close()
                raise failure
            if time.monotonic() > deadline:
                failure = RuntimeError(f"dnsmasq did not answer on port {self.port}: {output(self.process)}")
                self.close()
                raise failure
            time.sleep(0.05)

    def close(self):
        if self.process:
            stop(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
