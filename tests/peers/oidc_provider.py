"""A double of an OpenID Connect provider over HTTPS on loopback: discovery, the authorisation
endpoint (302 back to the redirect URI with a code and the state), the token, user-information
and introspection endpoints. It runs in a process of its own (the client keeps the interpreter
lock while it waits): it prints {"port": N} and serves until its input closes; /_test/set changes
its behaviour and /_test/state gives its counters; a POST to /moved?status=S&to=L answers S with
Location L. Tests start it through `Provider`.
Usage: oidc_provider.py CERT_CHAIN KEY"""
import base64
import json
import ssl
import subprocess
import sys
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit


def jwt(claims):
    part = lambda data: base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()  # noqa: E731
    return part({"alg": "none"}) + "." + part(claims) + "."


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=None, headers=()):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        server, url = self.server, urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        server.requests.append({"path": url.path, "accept": self.headers.get("Accept"),
                                "authorization": self.headers.get("Authorization")})
        base = f"https://localhost:{server.server_address[1]}"
        if url.path == "/_test/state":
            return self._send(200, {"discoveries": server.discoveries, "requests": server.requests,
                                    "tokens": server.token_requests})
        if url.path.endswith("/.well-known/openid-configuration"):
            server.discoveries += 1
            if server.settings["discovery_status"] != 200:
                return self._send(server.settings["discovery_status"], {"error": "not here"})
            if server.settings["discovery_malformed"]:
                return self._send(200, ["not", "an", "object"])
            return self._send(200, {"issuer": base, "authorization_endpoint": base + "/auth",
                                    "token_endpoint": base + "/token", "userinfo_endpoint": base + "/userinfo",
                                    "introspection_endpoint": base + "/introspect",
                                    "end_session_endpoint": base + "/logout"})
        if url.path == "/auth":
            state = server.settings["state"] if server.settings["state"] is not None else query.get("state", "")
            target = query["redirect_uri"] + "?" + urlencode({"code": "c-1", "state": state})
            return self._send(302, None, [("Location", target)])
        bearer = self.headers.get("Authorization", "")
        if url.path in ("/userinfo", "/introspect"):
            if bearer != "Bearer at-1":
                return self._send(401, {"error": "invalid_token"})
            if url.path == "/userinfo":
                return self._send(200, {"sub": "1", "preferred_username": "bob", "email": "bob@example.test"})
            return self._send(200, {"active": True, "sub": "1", "client_id": "cid"})
        self._send(404, {"error": "no such page"})

    def do_POST(self):
        server = self.server
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/_test/set":
            server.settings.update(json.loads(body))
            return self._send(200, {})
        url = urlsplit(self.path)
        if url.path == "/moved":  # ?status=S&to=L: answers S with Location L
            query = {k: v[0] for k, v in parse_qs(url.query).items()}
            return self._send(int(query["status"]), None, [("Location", query["to"])])
        form = {k: v[0] for k, v in parse_qs(body.decode()).items()}
        server.token_requests.append({"form": form, "content_type": self.headers.get("Content-Type")})
        if form.get("code") != "c-1" or form.get("client_secret") != "cs" or form.get("client_id") != "cid":
            return self._send(400, {"error": "invalid_grant"})
        self._send(200, {"access_token": "at-1", "token_type": "Bearer", "expires_in": 300,
                         "id_token": jwt({"sub": "1", "preferred_username": "bob"})})

    def do_PUT(self):
        self._send(405, {"error": "method"})


class Provider:
    """The provider in a process of its own, with its certificate chain and key; `ca` checks it."""

    def __init__(self, chain, key, ca):
        self.process = subprocess.Popen([sys.executable, __file__, str(chain), str(key)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]
        self.issuer = f"https://localhost:{self.port}"
        self.context = ssl.create_default_context(cafile=str(ca))

    def _call(self, path, data=None):
        request = urllib.request.Request(self.issuer + path, data=json.dumps(data).encode() if data else None)
        with urllib.request.urlopen(request, timeout=10, context=self.context) as reply:
            return json.loads(reply.read())

    def set(self, **settings):
        self._call("/_test/set", settings)

    def state(self):
        return self._call("/_test/state")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def main(chain, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.settings = {"discovery_status": 200, "discovery_malformed": False, "state": None}
    server.discoveries, server.requests, server.token_requests = 0, [], []
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
