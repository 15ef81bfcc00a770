"""A scripted LDAP server on loopback for answers no real server gives: each request is read whole
and handed to the script with its message id and operation tag; the script returns the raw bytes
to send back (None closes the connection)."""
import multiprocessing
import socket
import threading


def ber(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def integer(value, tag=0x02):
    length = max(1, (value.bit_length() + 8) // 8)
    return ber(tag, value.to_bytes(length, "big", signed=True))


def message(message_id, op_tag, content):
    return ber(0x30, integer(message_id) + ber(op_tag, content))


def result(message_id, code, diagnostic="", op_tag=0x61, after=b""):
    body = integer(code, 0x0A) + ber(0x04, b"") + ber(0x04, diagnostic.encode()) + after
    return message(message_id, op_tag, body)


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


def _read_message(conn):
    tag, first = _read_exact(conn, 2)
    length = first
    if first & 0x80:
        length = int.from_bytes(_read_exact(conn, first & 0x7F), "big")
    content = _read_exact(conn, length)
    # content: INTEGER id, then the operation
    id_length = content[1]
    message_id = int.from_bytes(content[2:2 + id_length], "big")
    op_tag = content[2 + id_length]
    return message_id, op_tag


class FakeLdapServer:
    """Serves from a process of its own: the client under test keeps the interpreter lock while it
    waits, so a server thread of the test process would never run."""

    def __init__(self, script):
        context = multiprocessing.get_context("fork")
        self.script = script
        self._connections = context.Value("i", 0)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.process = context.Process(target=self._serve, daemon=True)
        self.process.start()
        self.sock.close()

    @property
    def connections(self):
        return self._connections.value

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            with self._connections.get_lock():
                self._connections.value += 1
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        with conn:
            try:
                while True:
                    message_id, op_tag = _read_message(conn)
                    if op_tag == 0x42:  # unbind
                        return
                    answer = self.script(message_id, op_tag)
                    if answer is None:
                        return
                    conn.sendall(answer)
            except (ConnectionError, OSError):
                return

    def stop(self):
        self.process.kill()
        self.process.join()
