"""A double of the management server on loopback: HTTPS with the test PKI (client certificates
optional), a second HTTPS origin, plain HTTP, and plain HTTP on ::1 when the machine has it,
sharing one state and one journal of every request (method, path, headers, body, gzip, the
client's port, the client certificate's CN).

Endpoints are plain functions in ROUTES, keyed by path (without the query): a test module may add
its own (logins, CSR signing, host actions) with `route(path)`. Each gets (request, state) and
returns (status, body, headers) or None after answering itself.

Control endpoints, not journaled: GET /_test/journal, POST /_test/reset, POST /_test/set (a JSON
object merged into state.modes), POST /_test/file?name=N (the body becomes the download N of
get_stripped_package and of pelk-host/N.pelk). The mode "path_prefix" serves every endpoint
under that prefix too, as for a server URL with a path.

Usage: python3 -m peers.management_server DIR   (prints one JSON line, serves until stdin closes)
"""
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .certs import CLIENT_KEY_PASSWORD, make_pki

SERVER_UUID = str(uuid.UUID(int=0x5E55))
ROUTES = {}


def route(path):
    def register(function):
        ROUTES[path] = function
        return function
    return register


def envelope(result=None, success=True, msg=""):
    return json.dumps({"success": success, "msg": msg, "result": result}).encode()


from .management_accounts import install as install_accounts, json_reply  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.journal = []
        self.modes = {}
        self.files = {}        # name -> bytes, served by get_stripped_package
        self.ports = {}        # "https", "http", "other"

    def record(self, entry):
        with self.lock:
            self.journal.append(entry)


class Request:
    def __init__(self, handler, body, gzipped):
        self.handler = handler
        self.method = handler.command
        split = urllib.parse.urlsplit(handler.path)
        self.path = split.path
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        self.raw_path = handler.path
        self.headers = list(handler.headers.items())
        self.body = body
        self.gzipped = gzipped
        self.peer_port = handler.client_address[1]
        self.client_cn = handler.client_cn()
        self.origin = handler.server.origin

    def header(self, name, default=""):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def text(self):
        try:
            return self.body.decode("utf-8")
        except UnicodeDecodeError:
            return self.body.decode("latin-1")

    def as_dict(self):
        return {"method": self.method, "path": self.raw_path, "headers": self.headers,
                "body": self.text(), "gzip": self.gzipped, "peer_port": self.peer_port,
                "client_cn": self.client_cn, "origin": self.origin}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def client_cn(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        certificate = getpeercert() if getpeercert else None
        for field in (certificate or {}).get("subject", ()):
            for key, value in field:
                if key == "commonName":
                    return value
        return ""

    def send_reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(length) if length else b""
        gzipped = self.headers.get("Content-Encoding", "").lower() == "gzip"
        if gzipped:
            body = gzip.decompress(body)
        prefix = state.modes.get("path_prefix", "")
        if prefix and self.path.startswith(prefix + "/"):
            self.path = self.path[len(prefix):]
        request = Request(self, body, gzipped)
        if request.path.startswith("/_test/"):
            return self.control(request, state)
        state.record(request.as_dict())
        function = ROUTES.get(request.path)
        if function is None:
            for prefix, candidate in ROUTES.items():
                if prefix.endswith("/") and request.path.startswith(prefix):
                    function = candidate
                    break
        if function is None:
            return self.send_reply(*json_reply(404, envelope(None, False, "not found")))
        reply = function(request, state)
        if reply is not None:
            self.send_reply(*reply)

    def control(self, request, state):
        if request.path == "/_test/journal":
            with state.lock:
                body = json.dumps(state.journal).encode()
        elif request.path == "/_test/reset":
            with state.lock:
                state.journal.clear()
                state.modes.clear()
            body = b"{}"
        elif request.path == "/_test/file":
            with state.lock:
                state.files[request.query["name"]] = request.body
            body = b"{}"
        elif request.path == "/_test/set":
            with state.lock:
                state.modes.update(json.loads(request.body or b"{}"))
            body = b"{}"
        else:
            return self.send_reply(404)
        self.send_reply(200, body, [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


# --- Endpoints of the request core, the probes and the download. ---

@route("/ping")
def ping(request, state):
    if state.modes.get("ping_down"):
        return 503, b"<html><body>down</body></html>", [("Content-Type", "text/html")]
    return json_reply(200, envelope({"uuid": SERVER_UUID, "version": "2.6.0"}))


@route("/api/v3/global_config")
def global_config(request, state):
    mode = state.modes.get("global_config", "full")
    if mode == "fail":
        return json_reply(200, envelope(None, False, "no config"))
    result = {} if mode == "plain" else {"check_password_complexity": True}
    if mode == "full":
        result.update({flag: False for flag in ("mivs_enable", "pelkwua_enable", "reporting_enable",
                                                "repo_rules_enable", "repo_sync_enable")})
    return json_reply(200, envelope(result))


@route("/api/v3/echo")
def echo(request, state):
    return json_reply(200, envelope(request.as_dict()))


@route("/api/v3/status/")
def status(request, state):
    code = int(request.path.rsplit("/", 1)[1])
    if request.query.get("html"):
        return code, b"<html><body>status</body></html>", [("Content-Type", "text/html")]
    return json_reply(code, envelope({"status": code}, code < 400, f"status {code}"))


@route("/api/v3/redirect")
def redirect(request, state):
    target = request.query.get("to", "same")
    if "location" in request.query:  # as given: a relative one resolves against this request's URL
        location = request.query["location"]
    elif target == "same":
        location = "/api/v3/echo"
    else:
        location = f"https://127.0.0.1:{state.ports['other']}/api/v3/echo"
    # ?header=LOCATION spells the header's name otherwise, as some servers do.
    return int(request.query.get("code", "302")), b"", [(request.query.get("header", "Location"), location)]


@route("/api/v3/drop")
def drop(request, state):
    request.handler.close_connection = True
    request.handler.connection.shutdown(2)  # no reply at all: a broken exchange


@route("/api/v3/timeout")
def timeout(request, state):
    return json_reply(408, envelope(None, False, "request timeout"), [("Connection", "close")])


@route("/api/v3/basic")
def basic(request, state):
    user, password = state.modes.get("basic_user", "bob"), state.modes.get("basic_password", "pw")
    expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    if request.header("Authorization") == expected:
        return json_reply(200, envelope({"user": user}))
    return 401, b"<html><body>Bad credentials</body></html>", [("WWW-Authenticate", 'Basic realm="pelk"'),
                                                              ("Content-Type", "text/html")]


@route("/api/v3/negotiate")
def negotiate(request, state):
    header = request.header("Authorization")
    if not header.startswith("Negotiate "):
        return 401, b"", [("WWW-Authenticate", "Negotiate")]
    import gssapi
    context = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    token = context.step(base64.b64decode(header[len("Negotiate "):]))
    if not context.complete:
        return json_reply(403, envelope(None, False, "negotiation incomplete"))
    headers = [("WWW-Authenticate", "Negotiate " + base64.b64encode(token).decode())] if token else []
    return json_reply(200, envelope({"user": str(context.initiator_name)}), headers)


@route("/api/v3/refuse_certificate")
def refuse_certificate(request, state):
    if request.client_cn:
        return json_reply(400, envelope(None, False, "certificate refused"))
    return json_reply(200, envelope({"client_cn": ""}))


def _download_name(request, state):
    return request.query.get("package_uuid", "")


@route("/api/v3/get_stripped_package")
def get_stripped_package(request, state):
    data = state.files.get(_download_name(request, state))
    if data is None:
        return json_reply(404, envelope(None, False, "no such package"))
    headers = [("Content-Type", "application/octet-stream")]
    disposition = state.modes.get("disposition")
    if disposition:
        headers.append(("Content-Disposition", disposition))
    if request.method == "HEAD":
        return 200, b"", headers + [("Content-Length", str(len(data)))]
    if state.modes.get("get_status"):  # the probe succeeds, the download fails
        return json_reply(state.modes["get_status"], envelope(None, False, "unavailable"))
    start = 0
    status_code = 200
    range_header = request.header("Range")
    if range_header.startswith("bytes="):
        start = int(range_header[len("bytes="):].split("-")[0])
        status_code = 206
        headers.append(("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
    cut = state.modes.get("cut_after")
    if cut is not None and start == 0:
        handler = request.handler
        handler.send_response(200)
        for name, value in headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data[:cut])
        handler.wfile.flush()
        handler.close_connection = True
        return None
    return status_code, data[start:], headers


@route("/pelk-host/")
def host_package(request, state):
    name = urllib.parse.unquote(request.path[len("/pelk-host/"):]).removesuffix(".pelk")
    data = state.files.get(name)
    if data is None:
        return json_reply(404, envelope(None, False, "no such host package"))
    return 200, data, [("Content-Type", "application/octet-stream")]


def _tls_context(pki, require_certificate=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.server_chain, pki.server_key)
    context.load_verify_locations(pki.bundle)
    context.verify_mode = ssl.CERT_REQUIRED if require_certificate else ssl.CERT_OPTIONAL
    return context


class _V6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


class Listener:
    def __init__(self, state, origin, context=None, address="127.0.0.1"):
        self.server = (_V6Server if ":" in address else ThreadingHTTPServer)((address, 0), Handler)
        self.server.daemon_threads = True
        self.server.state = state
        self.server.origin = origin
        if context:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        state.ports[origin] = self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Logins, access rights, uploads and host actions live in a module of their own.
install_accounts(route)


class ManagementServer:
    """The three listeners over one state. With a Kdc, Negotiate is accepted with its service key."""

    def __init__(self, directory, kdc=None):
        self.pki = make_pki(f"{directory}/pki")
        if kdc is not None:
            os.environ["KRB5_CONFIG"] = str(kdc.krb5_conf)
            os.environ["KRB5_KTNAME"] = str(kdc.keytab)
        self.state = State()
        self.state.pki = self.pki  # the accounts issue client certificates with its intermediate CA
        context = _tls_context(self.pki)
        self.listeners = [Listener(self.state, "https", context), Listener(self.state, "other", context),
                          Listener(self.state, "http")]
        try:  # plain http on the IPv6 loopback, when the machine has one
            self.listeners.append(Listener(self.state, "v6", address="::1"))
        except OSError:
            pass

    def port(self, origin="https"):
        return self.state.ports.get(origin)

    def stop(self):
        for listener in self.listeners:
            listener.stop()


def main(directory):
    from .kdc import REALM, USER, USER_PASSWORD, Kdc
    from .tinyproxy import Tinyproxy
    kdc = Kdc(f"{directory}/kdc")
    proxy = Tinyproxy(f"{directory}/tinyproxy")
    server = ManagementServer(directory, kdc)
    pki = server.pki
    try:
        print(json.dumps({"https_port": server.port("https"), "other_port": server.port("other"),
                          "http_port": server.port("http"), "v6_port": server.port("v6"), "root": str(pki.root),
                          "bundle": str(pki.bundle),
                          "client_cert": str(pki.client_cert), "client_key": str(pki.client_key),
                          "password": CLIENT_KEY_PASSWORD, "krb5_config": str(kdc.krb5_conf), "realm": REALM,
                          "user": USER, "user_password": USER_PASSWORD, "proxy_port": proxy.port,
                          "proxy_log": str(proxy.log)}), flush=True)
        sys.stdin.read()
    finally:
        server.stop()
        proxy.stop()
        kdc.stop()


if __name__ == "__main__":
    main(sys.argv[1])
