"""tinyproxy on loopback, allowing CONNECT to any port; and a refusing proxy (a port nothing
listens on)."""
from pathlib import Path

from .common import free_port, start_listening, start_on_free_ports, stop


class Tinyproxy:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.log = self.dir / "tinyproxy.log"
        start_on_free_ports(self._start)
        self.url = f"http://127.0.0.1:{self.port}"

    def _start(self):
        self.port = free_port()
        config = self.dir / "tinyproxy.conf"
        config.write_text(f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{self.log}\"\n"
                          f"LogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n")
        self.process = start_listening(["tinyproxy", "-d", "-c", str(config)], [self.port])

    def connects(self):
        return self.log.read_text().count("CONNECT") if self.log.exists() else 0

    def stop(self):
        stop(self.process)


def refusing_proxy_url():
    return f"http://127.0.0.1:{free_port()}"
