"""A Python HTTP server on loopback for cookies, 401 challenges, redirects, cut transfers and large
bodies."""
import base64
import ssl
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.server.connections += 1  # one handler per accepted connection

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        if self._moved():
            return
        self._send(200, repr((self.command, self.path, dict(self.headers), body)).encode(),
                   [("Content-Type", "text/plain")])

    def _cookies_asked(self):
        """A Set-Cookie line for each `cookie` parameter of the query."""
        pairs = urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)
        return [("Set-Cookie", value) for name, value in pairs if name == "cookie"]

    def _moved(self):
        """/moved?status=S&to=L answers S with Location L, and a Set-Cookie line for each `cookie`."""
        split = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(split.query))
        if split.path != "/moved" or "to" not in query:
            return False
        self._send(int(query["status"]), b"", [("Location", query["to"]), *self._cookies_asked()])
        return True

    do_PUT = do_POST

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        server = self.server
        server.requests.append((self.command, self.path, dict(self.headers)))
        if self._moved():
            return
        if self.path.startswith("/connections"):
            self._send(200, str(server.connections).encode())
        elif self.path.startswith("/setcookie"):
            self._send(200, b"ok", [("Set-Cookie", "sid=abc; Path=/"), ("Set-Cookie", "sec=1; Secure")])
        elif self.path.startswith("/echo"):
            self._send(200, repr(dict(self.headers)).encode(), [("Content-Type", "text/plain")])
        elif self.path.startswith("/auth"):
            expected = "Basic " + base64.b64encode(b"user:pw").decode()
            if self.headers.get("Authorization") == expected:
                self._send(200, b"welcome")
            else:
                self._send(401, b"<html><body><p>Denied</p></body></html>",
                           [("WWW-Authenticate", 'Basic realm="test"'), *self._cookies_asked()])
        elif self.path.startswith("/redirect-file"):
            self._send(302, b"", [("Location", "file:///etc/passwd")])
        elif self.path.startswith("/redirect"):
            self._send(302, b"", [("Location", "/echo")])
        elif self.path.startswith("/bytes/"):  # that many bytes, streamed
            size = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = b"x" * 65536
            for at in range(0, size, len(block)):
                self.wfile.write(block[:size - at])
        elif self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
            self._send(code, b"<html><body><h1>Status</h1><p>" + b"x" * 10000 + b"</p></body></html>")
        elif self.path.startswith("/cut") and self.headers.get("Range", "").startswith("bytes="):
            start = int(self.headers["Range"][len("bytes="):].rstrip("-"))
            data = server.cut_data
            self._send(206, data[start:], [("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")])
        elif self.path.startswith("/cut"):
            # Announces the whole file but sends only half of it, then closes the connection.
            data = server.cut_data
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self._send(404, b"<html><body>Not here</body></html>")


class PythonHttpServer:
    """`tls`: (certificate file, key file) to serve https with."""

    def __init__(self, tls=None):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "https" if tls else "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.server.requests = []
        self.server.connections = 0
        self.server.cut_data = b""
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}/{path.lstrip('/')}"

    @property
    def requests(self):
        return self.server.requests

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
