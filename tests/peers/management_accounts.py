"""The accounts side of the management-server double: logins by password (with one-time code),
Kerberos, token and client certificate, certificates issued for the client's signing requests,
the check of signed host actions, and the upload endpoints.

`Accounts.handle(request)` answers the paths it knows and returns None for the others; `request`
is a small record the double fills (method, path, query, headers, body, peer CN, connection id).
python3-cryptography signs the requests and checks the signatures, independently of the module."""
import base64
import datetime
import hashlib
import json
import secrets
import sys
import threading
import time
from dataclasses import dataclass, field
from email.parser import BytesParser
from email.policy import HTTP
from pathlib import Path

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from canonical_json import canonical, signed_names  # noqa: E402

OTP_CODE = "123456"


@dataclass
class Request:
    method: str
    path: str
    query: dict  # name -> first value
    headers: list  # (name, value) pairs as received
    body: bytes
    peer_cn: str = ""
    connection: int = 0

    def header(self, name):
        return next((v for n, v in self.headers if n.lower() == name.lower()), "")


@dataclass
class Reply:
    status: int
    body: bytes
    content_type: str = "application/json"
    headers: list = field(default_factory=list)


def envelope(success, msg="", result=None, status=200, headers=()):
    body = json.dumps({"success": success, "msg": msg, "result": result}).encode()
    return Reply(status, body, headers=list(headers))


class Accounts:
    """users: name -> password. `canonical` maps a user as typed to the name the server keeps.
    `otp_users` must add OTP_CODE. `acls` is the access-rights object returned with logins."""

    def __init__(self, ca_cert_pem, ca_key_pem, users=None, otp_users=(), canonical_names=None, acls=None,
                 kerberos=False):
        # Without a CA, the double issues no certificates (the C++ tests need none).
        self.ca_cert = x509.load_pem_x509_certificate(ca_cert_pem) if ca_cert_pem else None
        self.ca_key = serialization.load_pem_private_key(ca_key_pem, password=None) if ca_key_pem else None
        self.users = dict(users or {})
        self.otp_users = set(otp_users)
        self.canonical = dict(canonical_names or {})
        self.acls = acls if acls is not None else {"admin": False, "edit_base_package": ["app-*"]}
        self.kerberos = kerberos
        self.tokens = {}  # token -> user
        self.sessions = {}  # cookie value -> user
        self.issued = []  # (user, certificate PEM)
        self.actions = []  # verified host actions
        self.uploads = []  # (path, query, size, hash ok)
        self.logins = []  # decoded login bodies, the password replaced by its length
        self.delay = 0.0  # seconds before a login is answered
        self.merge_status = 200
        self.action_reply = None  # a Reply to send instead of the usual one
        self.lock = threading.Lock()

    # --- certificates -------------------------------------------------------------------
    def sign_csr(self, csr_pem, user):
        request = x509.load_pem_x509_csr(csr_pem.encode())
        if not request.is_signature_valid:
            raise ValueError("bad CSR signature")
        cn = request.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
        usage = request.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        if ExtendedKeyUsageOID.CLIENT_AUTH not in usage:
            raise ValueError("the CSR does not ask for client use")
        if cn.lower() != user.lower():
            raise ValueError(f"CSR for {cn}, login of {user}")
        now = datetime.datetime.utcnow()
        certificate = (x509.CertificateBuilder().subject_name(request.subject).issuer_name(self.ca_cert.subject)
                       .public_key(request.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(hours=1))
                       .not_valid_after(now + datetime.timedelta(days=1))
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                       .sign(self.ca_key, hashes.SHA256()))
        pem = certificate.public_bytes(serialization.Encoding.PEM).decode()
        with self.lock:
            self.issued.append((cn, pem))
        return pem

    # --- logins -------------------------------------------------------------------------
    def _kerberos_user(self, request):
        header = request.header("Authorization")
        if not header.startswith("Negotiate "):
            return None
        import gssapi
        context = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
        context.step(base64.b64decode(header[len("Negotiate "):]))
        return str(context.initiator_name) if context.complete else None

    def _login(self, request):
        if self.delay:
            time.sleep(self.delay)
        body = json.loads(request.body or b"{}")
        user, password = body.get("user", ""), body.get("password")
        with self.lock:
            self.logins.append(dict(body, password=None if password is None else len(password)))
        bearer = request.header("Authorization")
        if self.kerberos and not bearer.startswith("Negotiate "):
            return Reply(401, b"", headers=[("WWW-Authenticate", "Negotiate")])
        method, who = None, None
        if bearer.startswith("Bearer ") and self.tokens.get(bearer[7:]) == user:
            method, who = "token", user
        elif bearer.startswith("Negotiate "):
            who = self._kerberos_user(request)
            method = "kerberos"
        elif request.peer_cn and request.peer_cn.lower() == user.lower() and password is None:
            method, who = "certificate", user
        elif password is not None and self.users.get(user) == password:
            if user in self.otp_users and body.get("otp_code") != OTP_CODE:
                return Reply(401, b"<html><body><h1>Bad one-time code</h1></body></html>", "text/html")
            method, who = "password", user
        if not who:
            return Reply(401, b"<html><head><title>x</title></head><body><h1>Bad credentials</h1></body></html>",
                         "text/html")
        who = self.canonical.get(who, who)
        result = {"auth_result": {"auth_method": method, "user": who, "auth_otp_validated": "otp_code" in body,
                                  "roles": ["admin_console"]},
                  "server_uuid": "server-uuid-1", "user_acls": self.acls}
        if body.get("get_token"):
            token = "tok-" + secrets.token_hex(8)
            with self.lock:
                self.tokens[token] = who
            result["token"] = token
        if body.get("client_csr"):
            result["client_certificate"] = self.sign_csr(body["client_csr"], who)
        cookie = secrets.token_hex(12)
        with self.lock:
            self.sessions[cookie] = who
        return envelope(True, "ok", result, headers=[("Set-Cookie", f"pelk_session={cookie}; Path=/; HttpOnly")])

    def session_user(self, request):
        for name, value in request.headers:
            if name.lower() == "cookie":
                for part in value.split(";"):
                    key, _, cookie = part.strip().partition("=")
                    if key == "pelk_session" and cookie in self.sessions:
                        return self.sessions[cookie]
        bearer = request.header("Authorization")
        if bearer.startswith("Bearer "):
            return self.tokens.get(bearer[7:])
        return None

    # --- host actions and uploads -------------------------------------------------------
    def _verify_action(self, action):
        certificate = x509.load_pem_x509_certificate(action["signer_certificate"].encode())
        text = canonical(action, signed_names(action)).encode()
        certificate.public_key().verify(base64.b64decode(action["signature"]), text, padding.PKCS1v15(),
                                        hashes.SHA256())

    def _trigger(self, request):
        actions = json.loads(request.body)
        try:
            for action in actions:
                self._verify_action(action)
        except (InvalidSignature, KeyError, ValueError) as failure:
            return envelope(False, f"bad signature: {failure!r}")
        with self.lock:
            self.actions.extend(actions)
        if self.action_reply is not None:
            return self.action_reply
        return envelope(True, f"{len(actions)} actions triggered", {"errors": []})

    def _upload(self, request):
        digest = hashlib.sha256(request.body).hexdigest()
        if request.path.endswith("upload_file"):
            ok = request.query.get("hash") == digest
            with self.lock:
                self.uploads.append((request.path, dict(request.query), len(request.body), ok))
            return envelope(ok, "ok" if ok else "bad hash", digest if ok else None)
        content_type = request.header("Content-Type")
        if content_type.startswith("multipart/form-data"):
            message = BytesParser(policy=HTTP).parsebytes(
                b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + request.body)
            names = [part.get_param("name", header="content-disposition") for part in message.iter_parts()]
            with self.lock:
                self.uploads.append((request.path, {"parts": names}, len(request.body), True))
            return envelope(True, "ok", {"done": [{"filename": n} for n in names]})
        size_ok = request.query.get("filesize") == str(len(request.body))
        with self.lock:
            self.uploads.append((request.path, dict(request.query), len(request.body), size_ok))
        if not size_ok:
            return Reply(502, b"<html><body><h1>Bad size</h1></body></html>", "text/html")
        return envelope(True, "ok", {"done": [{"filename": "x.pelk"}]})

    def _merge(self, request):
        with self.lock:
            self.uploads.append((request.path, dict(request.query), len(request.body), True))
        if self.merge_status == 200:
            return envelope(True, "merged")
        return envelope(False, "forbidden" if self.merge_status == 403 else "", status=self.merge_status)

    # --- dispatch -----------------------------------------------------------------------
    def handle(self, request):
        path = request.path.lstrip("/")
        if path == "api/v3/login" and request.method == "POST":
            return self._login(request)
        if path == "api/v3/get_temp_client_cert" and request.method == "POST":
            body = json.loads(request.body)
            user = self.session_user(request) or ""
            return envelope(True, "", {"client_certificate": self.sign_csr(body["client_csr"], user)})
        if path == "api/v3/logout":
            return envelope(True, "bye", headers=[
                ("Set-Cookie", "pelk_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/")])
        if path == "api/v3/get_current_user_acls":
            return envelope(True, "", self.acls)
        if path == "api/v3/trigger_host_action":
            return self._trigger(request)
        if path in ("api/v3/upload_packages", "api/v3/upload_file"):
            return self._upload(request)
        if path == "api/v3/merge_stripped_package":
            return self._merge(request)
        if path == "api/v3/packages_delete":
            return envelope(True, f"deleted {len(json.loads(request.body))}")
        if path == "api/v3/echo":
            if self.delay:
                time.sleep(self.delay)
            return envelope(True, "", {"method": request.method, "headers": request.headers,
                                       "body": request.body.decode("latin-1"), "peer_cn": request.peer_cn,
                                       "user": self.session_user(request)})
        if path == "api/v3/whoami":
            # Who the request is from: session, token and client certificate as the server sees them.
            return envelope(True, "", {"user": self.session_user(request), "peer_cn": request.peer_cn})
        return None


# --- transport: run as a process of its own ----------------------------------------------
# The module under test keeps the interpreter lock through some of its network waits (logout),
# so the double never runs inside the test's interpreter.

def _serve(port, certificate, key, ca, accounts):
    import gzip
    import itertools
    import ssl
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qsl, urlsplit

    connections = itertools.count(1)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            self.connection_id = next(connections)

        def _peer_cn(self):
            try:
                peer = self.connection.getpeercert()
            except AttributeError:
                return ""
            for rdn in (peer or {}).get("subject", ()):
                for name, value in rdn:
                    if name == "commonName":
                        return value
            return ""

        def _answer(self):
            length = int(self.headers.get("Content-Length", 0))
            body = self.rfile.read(length) if length else b""
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            url = urlsplit(self.path)
            request = Request(self.command, url.path, dict(parse_qsl(url.query)), list(self.headers.items()), body,
                              self._peer_cn(), self.connection_id)
            if url.path == "/_test/state":
                reply = self._state(request)
            else:
                reply = accounts.handle(request) or Reply(404, b'{"success":false,"msg":"not found"}')
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            for name, value in reply.headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply.body)

        def _state(self, request):
            if request.method == "POST":
                for name, value in json.loads(request.body).items():
                    if name == "action_reply":
                        value = None if value is None else Reply(value[0], value[1].encode(), value[2])
                    setattr(accounts, name, value)
            with accounts.lock:
                state = {"logins": accounts.logins, "issued": accounts.issued, "actions": accounts.actions,
                         "uploads": accounts.uploads, "tokens": accounts.tokens,
                         "sessions": accounts.sessions}
                return Reply(200, json.dumps(state).encode())

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _answer

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        context.load_verify_locations(ca)
        context.verify_mode = ssl.CERT_OPTIONAL
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--ca-cert", default="")
    parser.add_argument("--ca-key", default="")
    parser.add_argument("--config", default="{}", help="JSON: users, otp_users, canonical_names, acls, kerberos")
    options = parser.parse_args()
    config = json.loads(options.config)
    read = lambda name: Path(name).read_bytes() if name else None  # noqa: E731
    accounts = Accounts(read(options.ca_cert), read(options.ca_key), **config)
    _serve(options.port, options.tls_cert, options.tls_key, options.ca_cert, accounts)


if __name__ == "__main__":
    main()
