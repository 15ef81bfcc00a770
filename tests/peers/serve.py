"""Starts the PKI and nginx for a C++ test: prints one JSON line with the paths and ports, then
serves until standard input closes. Usage: python3 -m peers.serve DIR"""
import json
import sys

from .certs import CLIENT_KEY_PASSWORD, make_pki
from .nginx import start_nginx


def main(directory):
    pki = make_pki(f"{directory}/pki")
    nginx = start_nginx(f"{directory}/nginx", pki)
    (nginx.root / "hello.txt").write_text("hello from nginx\n")
    try:
        print(json.dumps({"root": str(pki.root), "bundle": str(pki.bundle), "client_cert": str(pki.client_cert),
                          "client_key": str(pki.client_key), "password": CLIENT_KEY_PASSWORD,
                          "client_port": nginx.client_port, "https_port": nginx.https_port}), flush=True)
        sys.stdin.read()
    finally:
        nginx.stop()


if __name__ == "__main__":
    main(sys.argv[1])
