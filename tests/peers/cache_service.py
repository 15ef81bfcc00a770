"""A double of the agent's key/value cache service on loopback: HTTP/1.1 keep-alive, an in-memory
store, a journal of (connection, method, path, headers), and switches for faults and logins."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import urllib.request
import threading
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peers import http_handler  # noqa: E402
from peers.local_service import encrypt_token  # noqa: E402

COUNT_KEY = "_#PMC_COUNT_"


class Handler(http_handler.Handler):
    """Counts connections as the plain handler does, and numbers them for the journal."""

    def setup(self):
        super().setup()
        self.connection_id = self.server.connections

    def _send(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        server = self.server
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if not self.path.startswith("/_test/"):
            server.journal.append((self.connection_id, self.command, self.path, dict(self.headers)))
        url = urlsplit(self.path)
        if url.path.startswith("/_test/"):
            return self._control(url.path, body)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/login":
            return self._login(query)
        if server.status:
            return self._send(server.status, b"failure")
        if server.token and self.headers.get("Authorization") != "Bearer " + server.token:
            return self._send(401, b"Unauthorized")
        if server.refuse_once:
            server.refuse_once = False
            return self._send(401, b"Unauthorized")
        key = query.get("key")
        if self.command == "POST":
            server.store[key] = body
            server.ttls[key] = int(query["ttl"])
            return self._send(200, b"OK")
        if key == COUNT_KEY and self.command == "GET":
            if server.count_text is not None:
                return self._send(200, server.count_text)
            return self._send(200, str(len(server.store)).encode()) if server.store else self._send(404, b"")
        if key not in server.store:
            return self._send(404, b"Not found")
        if self.command == "DELETE":
            del server.store[key]
            return self._send(200, b"OK")
        self._send(200, server.store[key], "application/octet-stream")

    def _control(self, path, body):
        server = self.server
        if path == "/_test/set":
            for name, value in json.loads(body).items():
                setattr(server, name, value.encode() if name == "count_text" and value is not None else value)
            return self._send(200, b"{}")
        state = {"store": {k: base64.b64encode(v).decode() for k, v in server.store.items()}, "ttls": server.ttls,
                 "journal": server.journal, "logins": server.logins, "written": server.written}
        self._send(200, json.dumps(state).encode(), "application/json")

    def _login(self, query):
        server = self.server
        server.logins += 1
        if not server.token:
            return self._send(200, b"")
        if server.token_path is not None:
            return self._send(200, str(server.token_path).encode())
        fd, path = tempfile.mkstemp(prefix="tok-", dir=server.folder)
        with os.fdopen(fd, "wb") as f:
            f.write(encrypt_token(server.token, query["secret"]))
        server.written.append(path)
        self._send(200, path.encode() + b"\n")

    do_GET = do_POST = do_DELETE = do_HEAD = _handle


class CacheService(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder=None, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.folder = str(folder) if folder else None
        self.store, self.ttls, self.journal, self.written = {}, {}, [], []
        self.connections = self.logins = 0
        self.status = 0            # when set, every key request gets this status
        self.token = None          # when set, requests need this bearer token and logins hand it out
        self.token_path = None     # when set, logins name this path instead of a fresh file
        self.refuse_once = False
        self.count_text = None
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class CacheProcess:
    """The double in a process of its own, for clients that keep the interpreter lock while they wait."""

    def __init__(self, folder, port=0):
        self.process = subprocess.Popen([sys.executable, __file__, str(folder), str(port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]

    def _call(self, path, data=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/_test/{path}",
                                         data=json.dumps(data).encode() if data is not None else None)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def set(self, **state):
        self._call("set", state)

    def state(self):
        state = self._call("state")
        state["store"] = {k: base64.b64decode(v) for k, v in state["store"].items()}
        state["connections"] = sorted({entry[0] for entry in state["journal"]})
        return state

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)


if __name__ == "__main__":  # prints {"port": N}, serves until stdin closes. Usage: cache_service.py DIR [PORT]
    service = CacheService(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    print(json.dumps({"port": service.port}), flush=True)
    sys.stdin.read()
