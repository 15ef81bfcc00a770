"""A scripted LDAP server on loopback for answers no real server gives: each request is read whole
and handed to the script with its message id and operation tag (and, when asked for, the
operation's content, an `Operation` that also carries the request's controls); the script
returns the raw bytes to send back (None closes the connection, ThenClose sends its bytes first,
Trickled sends the bytes on the wire one at a time), or an iterator of byte strings for an answer
sent piece by piece, for as long as the client reads. Over TLS when given a certificate chain and
its key."""
import multiprocessing
import socket
import ssl
import threading
import time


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


class ThenClose(bytes):
    """An answer after which the server closes the connection."""


class Trickled(bytes):
    """An answer whose bytes on the wire (over TLS, those of its records) go out one at a time,
    `interval` seconds apart: each within a read time-out, the whole far beyond it."""

    def __new__(cls, data, interval):
        made = super().__new__(cls, data)
        made.interval = interval
        return made


class _PlainConnection:
    """A connection as the server talks over it: requests read, answers turned into the bytes on
    the wire and sent."""

    def __init__(self, conn):
        self.conn = conn

    def recv(self, n):
        return self.conn.recv(n)

    def wire(self, data):
        return data

    def send_wire(self, data):
        self.conn.sendall(data)

    def sendall(self, data):
        self.send_wire(self.wire(data))

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.conn.close()


class _TlsConnection(_PlainConnection):
    """The server side of TLS over memory buffers: the handshake and the requests as usual, and the
    records of each answer at hand as bytes before they go out."""

    def __init__(self, context, conn):
        super().__init__(conn)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self._until_done(self.tls.do_handshake)

    def _until_done(self, step):
        while True:
            try:
                done = step()
                self.conn.sendall(self.outgoing.read())
                return done
            except ssl.SSLWantReadError:
                self.conn.sendall(self.outgoing.read())
                data = self.conn.recv(65536)
                if not data:
                    raise ConnectionError
                self.incoming.write(data)

    def recv(self, n):
        return self._until_done(lambda: self.tls.read(n))

    def wire(self, data):
        self.tls.write(data)
        return self.outgoing.read()


class Operation(bytes):
    """The content of a request's operation; `controls` holds the content of the controls
    element that follows it ([0]), empty when there is none."""
    controls = b""


def octets(value):
    return ber(0x04, value.encode() if isinstance(value, str) else value)


def attribute(name, values):
    return ber(0x30, octets(name) + ber(0x31, b"".join(octets(v) for v in values)))


def entry(message_id, dn, attributes):
    """A SearchResultEntry; attributes: (name, [values]) pairs, in order."""
    return message(message_id, 0x64, octets(dn) + ber(0x30, b"".join(attribute(n, v) for n, v in attributes)))


def elements(data):
    """(tag, content) of each element of `data`."""
    at = 0
    while at < len(data):
        tag, n = data[at], data[at + 1]
        at += 2
        if n & 0x80:
            count = n & 0x7F
            n = int.from_bytes(data[at:at + count], "big")
            at += count
        yield tag, data[at:at + n]
        at += n


class SearchRequest:
    """The base and the attribute names of a SearchRequest's content."""

    def __init__(self, content):
        parts = list(elements(content))
        self.base = parts[0][1].decode()
        self.attributes = [value.decode() for _, value in elements(parts[-1][1])]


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
    rest = list(elements(content[2 + id_length:]))
    operation = Operation(rest[0][1])
    operation.controls = next((value for tag, value in rest[1:] if tag == 0xA0), b"")
    return message_id, op_tag, operation


class FakeLdapServer:
    """Serves from a process of its own: the client under test keeps the interpreter lock while it
    waits, so a server thread of the test process would never run."""

    def __init__(self, script, with_request=False, tls=None):
        """`with_request`: the script takes the operation's content as a third argument. `tls`: the
        server's certificate chain and key files, for a server that speaks TLS from the start."""
        self.with_request = with_request
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*map(str, tls))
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
        try:
            conn = _TlsConnection(self.tls, conn) if self.tls else _PlainConnection(conn)
        except (ConnectionError, OSError, ssl.SSLError):
            conn.close()
            return
        with conn:
            try:
                while True:
                    message_id, op_tag, op_content = _read_message(conn)
                    if op_tag == 0x42:  # unbind
                        return
                    extra = (op_content,) if self.with_request else ()
                    answer = self.script(message_id, op_tag, *extra)
                    if answer is None:
                        return
                    if not isinstance(answer, bytes):
                        for piece in answer:
                            conn.sendall(piece)
                        continue
                    if isinstance(answer, Trickled):
                        for byte in conn.wire(answer):
                            time.sleep(answer.interval)
                            conn.send_wire(bytes([byte]))
                        continue
                    conn.sendall(answer)
                    if isinstance(answer, ThenClose):
                        return
            except (ConnectionError, OSError):
                return

    def stop(self):
        self.process.kill()
        self.process.join()
