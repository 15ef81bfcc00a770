"""A TLS server behind a relay that hands its bytes to the client one at a time: every byte of the
handshake comes well within a read time-out, the whole handshake takes minutes. In a process of
its own (clients may keep the interpreter lock while they wait).
Usage: trickle_tls.py CHAIN KEY INTERVAL; prints the relay's port and serves until stdin closes."""
import socket
import ssl
import subprocess
import sys
import threading
import time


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


def _copy(source, target, interval):
    try:
        while True:
            data = source.recv(1 if interval else 65536)
            if not data:
                break
            if interval:
                time.sleep(interval)
            target.sendall(data)
    except OSError:
        pass
    for end in (source, target):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main(chain, key, interval):
    server_port = _tls_server(chain, key)
    relay = socket.create_server(("127.0.0.1", 0))
    print(relay.getsockname()[1], flush=True)

    def accept():
        while True:
            client, _ = relay.accept()
            server = socket.create_connection(("127.0.0.1", server_port))
            threading.Thread(target=_copy, args=(client, server, 0), daemon=True).start()
            threading.Thread(target=_copy, args=(server, client, interval), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


class TrickleTls:
    def __init__(self, chain, key, interval):
        self.process = subprocess.Popen([sys.executable, __file__, str(chain), str(key), str(interval)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]))
