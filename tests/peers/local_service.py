"""A double of the agent's local service on loopback (HTTPS or HTTP): it hands out tokens
encrypted under the client's one-time secret, in a file it names or in its reply, and answers
actions for a bearer token. Also the token cipher itself, for the cache-service double."""
import base64
import json
import os
import ssl
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def encrypt_token(token, secret):
    key = PBKDF2HMAC(hashes.SHA256(), length=32, salt=b"qorn", iterations=10000).derive(secret.encode())
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(padder.update(token.encode()) + padder.finalize()) + encryptor.finalize()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _token_reply(self, token, secret, extra):
        server = self.server
        # Garbage of no whole number of cipher blocks: it can never decrypt, whatever the key.
        blob = encrypt_token(token + server.token_suffix, secret) if server.mode != "garbage" else os.urandom(40)
        if server.mode == "inline":
            return {**extra, "token": base64.b64encode(blob).decode()}
        if server.token_path:  # a path the test prepared (a link, someone else's file, nothing)
            return {**extra, "token_filepath": str(server.token_path)}
        fd, path = tempfile.mkstemp(prefix="tok-", dir=server.folder)
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        server.written.append(path)
        return {"token_filepath": path, **extra}

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.journal.append((self.command, self.path, dict(self.headers), body))
        if self.server.status != 200:
            return self._send(self.server.status, {"error": "refused"})
        if self.path in ("/localtoken", "/login"):
            time.sleep(self.server.exchange_seconds)
            secret = json.loads(body)["secret"]
            auth = self.headers.get("Authorization", "")
            user = base64.b64decode(auth[6:]).decode() if auth.startswith("Basic ") else ""
            if self.server.mode == "text":
                return self._send(200, b"not json", "text/plain")
            if self.path == "/login":
                if user != "bob:pw":
                    return self._send(401, {"error": "bad credentials"})
                return self._send(200, self._token_reply("tok-bob", secret, {"groups": ["g1", "g2"]}))
            return self._send(200, self._token_reply("tok-" + user.rstrip(":"), secret, {}))
        self._send(200, body)

    def do_GET(self):
        self.server.journal.append((self.command, self.path, dict(self.headers), b""))
        if self.server.status != 200:
            return self._send(self.server.status, {"error": "refused"})
        if not self.headers.get("Authorization", "").startswith("Bearer tok-"):
            return self._send(401, {"error": "no token"})
        if self.path == "/text":
            return self._send(200, b"plain words", "text/plain")
        if self.path == "/charset":
            return self._send(200, b'{"ok": true}', "application/json; charset=utf-8")
        if self.path.startswith("/huge/"):  # a reply of the size asked for, streamed
            size = int(self.path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                while size > 0:
                    self.wfile.write(chunk[:size])
                    size -= len(chunk)
            except OSError:
                pass  # the client gave up
            return
        self._send(200, {"ok": True, "auth": self.headers["Authorization"]})


class LocalService(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, cert_chain=None, key=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.folder = str(folder)
        self.mode = "file"     # file | inline | text | garbage
        self.token_suffix = ""  # appended to every token (a hostile service's token)
        self.status = 200
        self.exchange_seconds = 0  # how long each token exchange takes: exchanges that overlap
        self.token_path = None
        self.journal = []
        self.written = []
        if cert_chain:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_chain, key)
            self.socket = context.wrap_socket(self.socket, server_side=True)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()
