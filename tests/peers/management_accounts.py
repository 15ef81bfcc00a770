"""The accounts side of the management-server double (peers.management_server): logins by
password (with one-time code), Kerberos, token and client certificate, certificates issued for the
client's signing requests, access rights, signed host actions, and the upload endpoints.

python3-cryptography signs the requests and checks the signatures, independently of the module.
POST /_accounts/config with a JSON object (users, otp_users, canonical_names, acls, kerberos,
delay, merge_status, action_reply, oidc) sets the accounts up afresh; GET /_accounts/config tells what
they saw (logins, issued certificates, verified actions, uploads, tokens and session cookies)."""
import base64
import datetime
import hashlib
import json
import secrets
import sys
import threading
import time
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


def json_reply(status, document, headers=()):
    body = document if isinstance(document, bytes) else json.dumps(document).encode()
    return status, body, [("Content-Type", "application/json"), *headers]


def envelope(success, msg="", result=None, status=200, headers=()):
    return json_reply(status, {"success": success, "msg": msg, "result": result}, headers)


def html(status, text):
    return status, f"<html><head><title>x</title></head><body><h1>{text}</h1></body></html>".encode(), [
        ("Content-Type", "text/html")]


class Accounts:
    """users: name -> password. `canonical` maps a user as typed to the name the server keeps.
    `otp_users` must add OTP_CODE. `acls` is the access-rights object returned with logins.
    `oidc`: {"params": the client settings of api/v3/oauth2_params, "code": the access code the
    provider gives, "user": who that code logs in}; without it OpenID Connect is off.
    `login_acls` false leaves "user_acls" out of login replies; `acls_reply` is how
    api/v3/get_current_user_acls answers ("ok", "fail": success false, "null": no result, "text":
    not JSON). `token_suffix` is appended to every token issued (a hostile server's token).
    `issue_tokens` false: no login gets a token, whatever it asks. `basic_login`: a login is
    challenged with HTTP Basic and stands on those credentials alone (the body's password is not
    read); a bearer token or a client certificate does not spare the challenge. `logout_expires`
    false: a logout's reply leaves the session cookie as it is (the client alone must forget it).
    `login_cookies`: further Set-Cookie values of every login reply, each character of them sent
    as the byte of its value (any bytes a server may set). `sso_location`: a login is answered
    with a 302 to that URL, where GET /api/v3/sso_login logs `sso_user` in and sets its own
    cookie "sso_session" (a single sign-on front end at another origin); `redirect_cookies`: the
    Set-Cookie values of that 302."""

    def __init__(self, ca_cert_pem, ca_key_pem, users=None, otp_users=(), canonical_names=None, acls=None,
                 kerberos=False, delay=0.0, merge_status=200, action_reply=None, oidc=None, login_acls=True,
                 acls_reply="ok", token_suffix="", issue_tokens=True, basic_login=False, logout_expires=True,
                 login_cookies=(), sso_location=None, sso_user="bob", redirect_cookies=()):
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
        self.delay = delay  # seconds before a login or whoami is answered
        self.merge_status = merge_status
        self.action_reply = action_reply  # [status, body, content type] sent instead of the usual reply
        self.oidc = oidc
        self.login_acls = login_acls
        self.acls_reply = acls_reply
        self.token_suffix = token_suffix
        self.issue_tokens = issue_tokens
        self.basic_login = basic_login
        self.logout_expires = logout_expires
        self.login_cookies = list(login_cookies)
        self.sso_location = sso_location
        self.sso_user = sso_user
        self.redirect_cookies = list(redirect_cookies)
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
            return 401, b"", [("WWW-Authenticate", "Negotiate")]
        method, who = None, None
        if self.basic_login:
            if not bearer.startswith("Basic "):
                return 401, b"<html><body>Who are you?</body></html>", [
                    ("WWW-Authenticate", 'Basic realm="pelk"'), ("Content-Type", "text/html")]
            name, _, secret = base64.b64decode(bearer[6:]).decode().partition(":")
            if name == user and self.users.get(user) == secret:
                method, who = "basic", user
        elif bearer.startswith("Bearer ") and self.tokens.get(bearer[7:]) == user:
            method, who = "token", user
        elif bearer.startswith("Negotiate "):
            who = self._kerberos_user(request)
            method = "kerberos"
        elif user == "pelk_oidc_auth" and self.oidc and password == self.oidc["code"]:
            method, who = "oidc", self.oidc["user"]
        elif request.client_cn and request.client_cn.lower() == user.lower() and password is None:
            method, who = "certificate", user
        elif password is not None and self.users.get(user) == password:
            if user in self.otp_users and body.get("otp_code") != OTP_CODE:
                return html(401, "Bad one-time code")
            method, who = "password", user
        if not who:
            return html(401, "Bad credentials")
        return self._logged_in(self.canonical.get(who, who), method, body)

    def _logged_in(self, who, method, body, cookie_name="pelk_session"):
        result = {"auth_result": {"auth_method": method, "user": who, "auth_otp_validated": "otp_code" in body,
                                  "roles": ["admin_console"]},
                  "server_uuid": "server-uuid-1"}
        if self.login_acls:
            result["user_acls"] = self.acls
        if body.get("get_token") and self.issue_tokens:
            token = "tok-" + secrets.token_hex(8) + self.token_suffix
            with self.lock:
                self.tokens[token] = who
            result["token"] = token
        if body.get("client_csr"):
            result["client_certificate"] = self.sign_csr(body["client_csr"], who)
        cookie = secrets.token_hex(12)
        with self.lock:
            self.sessions[cookie] = who
        cookies = [f"{cookie_name}={cookie}; Path=/; HttpOnly", *self.login_cookies]
        return envelope(True, "ok", result, headers=[("Set-Cookie", text) for text in cookies])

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
            status, body, content_type = self.action_reply
            return status, body.encode(), [("Content-Type", content_type)]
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
            return html(502, "Bad size")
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
            if self.sso_location:
                return 302, b"", [("Location", self.sso_location),
                                  *[("Set-Cookie", text) for text in self.redirect_cookies]]
            return self._login(request)
        if path == "api/v3/sso_login" and self.sso_location:
            return self._logged_in(self.sso_user, "sso", {}, cookie_name="sso_session")
        if path == "api/v3/get_temp_client_cert" and request.method == "POST":
            body = json.loads(request.body)
            user = self.session_user(request) or ""
            return envelope(True, "", {"client_certificate": self.sign_csr(body["client_csr"], user)})
        if path == "api/v3/oauth2_params":
            if not self.oidc:
                return html(404, "OpenID Connect is not enabled")
            return envelope(True, "", self.oidc["params"])
        if path == "api/v3/logout":
            return envelope(True, "bye", headers=[
                ("Set-Cookie", "pelk_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/")]
                if self.logout_expires else [])
        if path == "api/v3/get_current_user_acls":
            if self.acls_reply == "text":
                return 200, b"no rights today", [("Content-Type", "text/plain")]
            return envelope(self.acls_reply != "fail", "", None if self.acls_reply in ("fail", "null") else self.acls)
        if path == "api/v3/trigger_host_action":
            return self._trigger(request)
        if path in ("api/v3/upload_packages", "api/v3/upload_file"):
            return self._upload(request)
        if path == "api/v3/merge_stripped_package":
            return self._merge(request)
        if path == "api/v3/packages_delete":
            return envelope(True, f"deleted {len(json.loads(request.body))}")
        if path == "api/v3/whoami":
            # Who the request is from: session, token and client certificate as the server sees them.
            if self.delay:
                time.sleep(self.delay)
            return envelope(True, "", {"user": self.session_user(request), "client_cn": request.client_cn,
                                       "method": request.method, "body": request.text(),
                                       "headers": request.headers})
        return None



PATHS = ["/api/v3/login", "/api/v3/sso_login", "/api/v3/get_temp_client_cert", "/api/v3/oauth2_params", "/api/v3/logout",
         "/api/v3/get_current_user_acls",
         "/api/v3/trigger_host_action", "/api/v3/upload_packages", "/api/v3/upload_file",
         "/api/v3/merge_stripped_package", "/api/v3/packages_delete", "/api/v3/whoami"]


def _accounts(state, config=None):
    with state.lock:
        if config is not None or not hasattr(state, "accounts"):
            pki = state.pki
            state.accounts = Accounts(pki.intermediate.read_bytes(), (pki.dir / "intermediate.key").read_bytes(),
                                      **(config or {}))
        return state.accounts


def install(route):
    """Adds the accounts' endpoints to the double whose `route` decorator is given."""
    for path in PATHS:
        route(path)(lambda request, state: _accounts(state).handle(request) or json_reply(405, b"{}"))

    @route("/_accounts/config")
    def config(request, state):
        if request.method == "POST":
            _accounts(state, json.loads(request.body or b"{}"))
        accounts = _accounts(state)
        with accounts.lock:
            return json_reply(200, {"logins": accounts.logins, "issued": accounts.issued,
                                    "actions": accounts.actions, "uploads": accounts.uploads,
                                    "tokens": accounts.tokens, "sessions": accounts.sessions})
