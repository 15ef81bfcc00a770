"""A scripted LDAP server on loopback: it reads LDAPMessages and answers each request through a
handler the test gives, so that tests can send what real servers send rarely (ranged values) or
never (broken answers)."""
import socket
import socketserver
import threading

from .common import free_port


def element(tag, content):
    """One definite-length BER element."""
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def integer(value, tag=0x02):
    size = max(1, (value.bit_length() + 8) // 8)
    return element(tag, value.to_bytes(size, "big", signed=True))


def octets(value):
    return element(0x04, value.encode() if isinstance(value, str) else value)


def read(data, at=0):
    """(tag, content, next position) of the element at `at`."""
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + n], at + n


def elements(data):
    at = 0
    while at < len(data):
        tag, content, at = read(data, at)
        yield tag, content


def message(message_id, op, controls=b""):
    return element(0x30, integer(message_id) + op + controls)


def result(tag, code=0, text=""):
    return element(tag, integer(code, 0x0A) + octets("") + octets(text))


def attribute(name, values):
    return element(0x30, octets(name) + element(0x31, b"".join(octets(v) for v in values)))


def entry(dn, attributes):
    """attributes: (name, [values]) pairs, in order."""
    return element(0x64, octets(dn) + element(0x30, b"".join(attribute(n, v) for n, v in attributes)))


class SearchRequest:
    def __init__(self, content):
        parts = list(elements(content))
        self.base = parts[0][1].decode()
        self.scope = int.from_bytes(parts[1][1], "big")
        self.attributes = [value.decode() for _, value in elements(parts[7][1])]


class FakeLdapServer:
    """`handler(message_id, tag, content)` returns the bytes to answer with (ending in b"CLOSE":
    those bytes, then the connection closes); binds succeed and unbinds close unless the handler
    answers them."""

    def __init__(self, handler):
        self.handler = handler
        self.requests = []
        outer = self

        class Connection(socketserver.BaseRequestHandler):
            def handle(self):
                buffer = b""
                while True:
                    try:
                        chunk = self.request.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    buffer += chunk
                    while len(buffer) >= 2:
                        try:
                            _, content, end = read(buffer)
                        except IndexError:
                            break
                        if end > len(buffer):
                            break
                        buffer = buffer[end:]
                        _, id_bytes, at = read(content)
                        message_id = int.from_bytes(id_bytes, "big", signed=True)
                        op_tag, op_content, _ = read(content, at)
                        outer.requests.append((op_tag, op_content))
                        answer = outer.handler(message_id, op_tag, op_content)
                        if answer is None:
                            if op_tag == 0x42:
                                return
                            answer = message(message_id, result(op_tag + 1)) if op_tag == 0x60 else b""
                        if answer.endswith(b"CLOSE"):
                            self.request.sendall(answer[:-5])
                            return
                        if answer:
                            self.request.sendall(answer)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.port = free_port()
        self.server = Server(("127.0.0.1", self.port), Connection)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
