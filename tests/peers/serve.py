"""Starts the test PKI, nginx, the Python HTTP handler, tinyproxy and a KDC for a C++ test: prints one
JSON line with the paths and ports, then serves until standard input closes.
Usage: python3 -m peers.serve DIR"""
import json
import sys

from .certs import CLIENT_KEY_PASSWORD, make_pki
from .http_handler import PythonHttpServer
from .kdc import REALM, USER, USER_PASSWORD, Kdc, NegotiateServer
from .nginx import start_nginx
from .tinyproxy import Tinyproxy


def main(directory):
    pki = make_pki(f"{directory}/pki")
    nginx = start_nginx(f"{directory}/nginx", pki)
    (nginx.root / "hello.txt").write_text("hello from nginx\n")
    handler = PythonHttpServer()
    proxy = Tinyproxy(f"{directory}/tinyproxy")
    kdc = Kdc(f"{directory}/kdc")
    negotiate = NegotiateServer(kdc)
    try:
        print(json.dumps({"root": str(pki.root), "bundle": str(pki.bundle), "client_cert": str(pki.client_cert),
                          "client_key": str(pki.client_key), "password": CLIENT_KEY_PASSWORD,
                          "client_port": nginx.client_port, "https_port": nginx.https_port,
                          "session_port": nginx.session_port, "server_cert": str(pki.server_cert),
                          "server_key": str(pki.server_key),
                          "nginx_root": str(nginx.root),
                          "handler_port": handler.port, "proxy_port": proxy.port,
                          "krb5_config": str(kdc.krb5_conf), "realm": REALM, "user": USER,
                          "user_password": USER_PASSWORD, "negotiate_url": negotiate.url}), flush=True)
        sys.stdin.read()
    finally:
        negotiate.stop()
        kdc.stop()
        proxy.stop()
        handler.stop()
        nginx.stop()


if __name__ == "__main__":
    main(sys.argv[1])
