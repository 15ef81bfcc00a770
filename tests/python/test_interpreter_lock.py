"""Which module functions let other Python threads run while they wait on the network: pelkwget
releases the interpreter lock for its transfer; the server-certificate functions keep it."""
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402

GATED_SERVER = Path(__file__).resolve().parents[1] / "peers" / "gated_server.py"


class GatedServer:
    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, str(GATED_SERVER), *options], stdout=subprocess.PIPE,
                                        text=True)
        self.port, control_port = map(int, self.process.stdout.readline().split())
        self.control = socket.create_connection(("127.0.0.1", control_port))
        self.stop_ticking = threading.Event()
        self.ticker = threading.Thread(target=self._tick, daemon=True)
        self.ticker.start()

    def _tick(self):
        # Runs Python, so it needs the interpreter lock for every tick.
        while not self.stop_ticking.wait(0.005):
            try:
                self.control.sendall(b"t")
            except OSError:
                return

    def outcome(self):
        return self.process.stdout.readline().strip()

    def close(self):
        self.stop_ticking.set()
        self.ticker.join()
        self.control.close()
        self.process.kill()
        self.process.wait()


@pytest.fixture
def gated():
    servers = []

    def start(*options):
        servers.append(GatedServer(*options))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def test_pelkwget_lets_python_threads_run_during_the_transfer(r, gated, tmp_path):
    server = gated()
    target = tmp_path / "file"
    assert r.pelkwget(f"http://127.0.0.1:{server.port}/file", str(target)) == str(target)
    assert server.outcome() == "ticked"
    assert target.read_text() == "ticked"


def test_pelkwget_failure_in_the_transfer_takes_the_lock_back(r, gated, tmp_path):
    server = gated()
    with pytest.raises(Exception, match="hash"):
        r.pelkwget(f"http://127.0.0.1:{server.port}/file", str(tmp_path / "f"), hashhexa="0" * 64)
    assert server.outcome() == "ticked"


def test_server_certificate_functions_keep_the_lock(r, gated, tmp_path):
    pki = make_pki(tmp_path / "pki")
    server = gated("--tls", str(pki.server_chain), str(pki.server_key), "--hold", "2")
    path = r.get_peer_cert_chain_from_server(f"https://127.0.0.1:{server.port}/", str(tmp_path / "chains"))
    assert "BEGIN CERTIFICATE" in Path(path).read_text()
    assert server.outcome() == "held"


def test_template_http_helpers_keep_the_lock(r, gated):
    # Rendering keeps the lock for its whole run, its HTTP helpers' waits included.
    server = gated("--hold", "0.5")
    r.render_mustache("{{HTTPGET u}}", {"u": f"http://127.0.0.1:{server.port}/"})
    assert server.outcome() == "held"
