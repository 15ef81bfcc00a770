"""A TLS server behind a relay that hands its bytes to the client one at a time: every byte of the
handshake comes well within a read time-out, the whole handshake takes minutes. In a process of
its own (clients may keep the interpreter lock while they wait).
Usage: python3 -m peers.trickle_tls CHAIN KEY INTERVAL; prints the relay's port and serves until
stdin closes."""
import socket
import ssl
import sys
import threading

from .slow_link import Peer, relay


def _tls_server(chain, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=_handshake, args=(context, connection), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def _handshake(context, connection):
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            tls.recv(1)
    except OSError:
        pass


def main(chain, key, interval):
    print(relay(_tls_server(chain, key), down=(1, interval)), flush=True)
    sys.stdin.read()


class TrickleTls(Peer):
    def __init__(self, chain, key, interval):
        super().__init__("trickle_tls", chain, key, interval)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]))
