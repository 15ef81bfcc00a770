"""Starts nginx alone on loopback for a C++ test: prints one JSON line with its ports, document
root and folder, then serves until standard input closes.
Usage: python3 -m peers.serve_nginx DIR"""
import json
import sys

from .certs import make_pki
from .nginx import start_nginx


def main(directory):
    pki = make_pki(f"{directory}/pki")
    nginx = start_nginx(f"{directory}/nginx", pki)
    try:
        print(json.dumps({"http_port": nginx.http_port, "https_port": nginx.https_port,
                          "nginx_root": str(nginx.root), "nginx_dir": str(nginx.dir)}), flush=True)
        sys.stdin.read()
    finally:
        nginx.stop()


if __name__ == "__main__":
    main(sys.argv[1])
