"""A loopback server, run in a process of its own, that tells whether a Python thread of the test
process could run while a module function waited on it.

The test's ticking thread sends a byte on the control connection every few milliseconds, which it
can only do while it holds the interpreter lock. When a client connects, the server forgets the
ticks sent before, then waits for a new one (at most --hold seconds) before it answers: "ticked"
means the test process ran Python during the function's network step, "held" that it did not.
Each outcome is printed on a line of standard output; plain HTTP clients also get it as the body.

Usage: gated_server.py [--tls CERT KEY] [--hold SECONDS]; prints "<port> <control port>" first.
"""
import argparse
import select
import socket
import ssl
import sys
import time


def drain(control):
    control.setblocking(False)
    try:
        while control.recv(4096):
            pass
    except BlockingIOError:
        pass
    finally:
        control.setblocking(True)


def outcome(control, hold):
    # The ticker sends while it holds the lock, so every tick was sent before the client took it;
    # but loopback delivery can lag behind the send on a loaded machine: a tick still on its way
    # from before the connection is not evidence.
    drain(control)
    time.sleep(0.2)
    drain(control)
    readable, _, _ = select.select([control], [], [], hold)
    return "ticked" if readable else "held"


def answer(client, body):
    client.settimeout(10)
    request = b""
    try:
        while b"\r\n\r\n" not in request:
            chunk = client.recv(4096)
            if not chunk:
                return
            request += chunk
        data = body.encode()
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(data) + data)
    except OSError:
        pass  # a client that only wanted the handshake


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--hold", type=float, default=60)
    options = parser.parse_args()
    context = None
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*options.tls)
    listener, control_listener = socket.create_server(("127.0.0.1", 0)), socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], control_listener.getsockname()[1], flush=True)
    control, _ = control_listener.accept()
    while True:
        client, _ = listener.accept()
        result = outcome(control, options.hold)
        print(result, flush=True)
        try:
            if context:
                client = context.wrap_socket(client, server_side=True)
            answer(client, result)
        except (OSError, ssl.SSLError):
            pass
        finally:
            client.close()


if __name__ == "__main__":
    sys.exit(main())
