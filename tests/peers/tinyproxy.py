"""tinyproxy on loopback, allowing CONNECT to any port; and a refusing proxy (a port nothing
listens on)."""
import subprocess
from pathlib import Path

from .common import free_port, stop, wait_listening


class Tinyproxy:
    def __init__(self, directory):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = d / "tinyproxy.log"
        config = d / "tinyproxy.conf"
        config.write_text(f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{self.log}\"\n"
                          f"LogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n")
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)
        self.url = f"http://127.0.0.1:{self.port}"

    def connects(self):
        return self.log.read_text().count("CONNECT") if self.log.exists() else 0

    def stop(self):
        stop(self.process)


def refusing_proxy_url():
    return f"http://127.0.0.1:{free_port()}"
