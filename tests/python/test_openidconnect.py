"""OpenID Connect: the client type against a provider double over HTTPS (in a process of its own,
since the client keeps the interpreter lock while it waits), the real xdg-open with a fake browser
that follows the redirects, the loopback redirect listener and JWT claims."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest

from conftest import SLOWDOWN, killed_after

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402
from peers.common import StartFailed, free_port, start_on_free_ports  # noqa: E402
from peers.oidc_provider import Provider  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402

PEERS = Path(__file__).resolve().parents[1] / "peers"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def provider(pki):
    double = Provider(pki.server_chain, pki.dir / "server.key", pki.bundle)
    yield double
    double.stop()


@pytest.fixture
def browser(pki, fake_browser):
    return fake_browser(pki.bundle)


def new_client(r, provider, pki, **settings):
    client = r.openidconnect.OpenIdConnectClient()
    client.config = {"issuer": provider.issuer, "client_id": "cid", "client_secret": "cs", "callback_timeout": 20}
    client.verify_cert = str(pki.bundle)
    client.redirect_uri = f"http://127.0.0.1:{free_port()}/callback"
    for name, value in settings.items():
        setattr(client, name, value)
    return client


def test_the_whole_flow_through_the_browser(r, provider, pki, browser):
    client = new_client(r, provider, pki)
    reply = client.exchange_code_for_token("")
    assert reply["access_token"] == "at-1" and r.jwt_unsafe_parse(reply["id_token"])["preferred_username"] == "bob"
    url = urlsplit(browser.read_text().splitlines()[0])
    query = parse_qs(url.query)
    assert url.path == "/auth" and list(query) == ["response_type", "client_id", "redirect_uri", "state", "scope"]
    assert query["scope"] == ["openid"] and query["redirect_uri"] == [client.redirect_uri]
    assert len(query["state"][0]) == 20 and set(query["state"][0]) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
    token_request = provider.state()["tokens"][0]
    assert token_request["content_type"] == "application/x-www-form-urlencoded"
    assert token_request["form"] == {"grant_type": "authorization_code", "code": "c-1", "client_id": "cid",
                                     "client_secret": "cs", "redirect_uri": client.redirect_uri}
    # The kept token serves the following queries; an explicit one goes instead and is not kept.
    assert client.user_info() == {"sub": "1", "preferred_username": "bob", "email": "bob@example.test"}
    assert client.introspect() == {"active": True, "sub": "1", "client_id": "cid"}
    assert client.user_info("other") == {"error": "invalid_token"}
    assert client.user_info()["sub"] == "1"
    requests = provider.state()["requests"]
    assert all(request["accept"] == "application/json" for request in requests
               if request["path"] != "/auth" and not request["path"].startswith("/_test"))
    assert provider.state()["discoveries"] == 1


@pytest.mark.parametrize("status", [307, 308])
def test_the_token_request_goes_again_with_its_body_only_to_the_same_origin(r, provider, pki, status):
    client = new_client(r, provider, pki)

    def moved(to):
        return f"{provider.issuer}/moved?" + urlencode({"status": status, "to": to})
    client.token_endpoint = moved("token?x=1")  # relative: the provider's own origin
    assert client.exchange_code_for_token("c-1")["access_token"] == "at-1"
    # The same provider by another name is another origin: the client secret and the code do not
    # go there, and the redirect is the reply.
    client.token_endpoint = moved(f"https://127.0.0.1:{provider.port}/token")
    assert client.exchange_code_for_token("c-1") is None
    assert len(provider.state()["tokens"]) == 1


def test_the_token_kept_from_https_is_not_sent_over_plain_http(r, provider, pki, tmp_path):
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
    plain = ScriptedHttp([[reply, False]], tmp_path / "log")
    try:
        client = new_client(r, provider, pki)
        assert client.exchange_code_for_token("c-1")["access_token"] == "at-1"
        client.userinfo_endpoint = f"http://127.0.0.1:{plain.port}/userinfo"
        with pytest.raises(Exception, match="^The access token obtained over https is not sent over plain http"):
            client.user_info()
        assert plain.connections() == 0
        # A token the caller passes goes where the caller sends it.
        assert client.user_info("given") == {}
        assert plain.connections() == 1
    finally:
        plain.stop()


@pytest.fixture(scope="module")
def npm_provider_dir():
    """oidc-provider from npm, installed once per build folder; the tests that need it skip when
    npm cannot install it."""
    target = Path(os.environ.get("RZ_BUILD_DIR", PEERS.parents[1] / "build")) / "oidc-npm"
    if not (target / "node_modules" / "oidc-provider").is_dir():
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy(PEERS / "oidc_npm" / "package.json", target / "package.json")
        installed = subprocess.run(["npm", "install", "--no-audit", "--no-fund"], cwd=target, capture_output=True,
                                   timeout=300 * SLOWDOWN)
        if installed.returncode != 0:
            pytest.skip("npm could not install oidc-provider: " + installed.stderr.decode()[-300:])
    return target


def test_the_whole_flow_against_a_real_provider(r, pki, browser, npm_provider_dir):
    redirect_uri = f"http://127.0.0.1:{free_port()}/callback"
    node = subprocess.Popen(["node", str(PEERS / "oidc_npm" / "server.mjs"), str(npm_provider_dir),
                             str(pki.server_chain), str(pki.dir / "server.key"), redirect_uri],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(node.stdout.readline())["port"]
        client = r.openidconnect.OpenIdConnectClient()
        client.config = {"issuer": f"https://localhost:{port}", "client_id": "cid", "client_secret": "cs",
                         "callback_timeout": 30}
        client.verify_cert, client.redirect_uri = str(pki.bundle), redirect_uri
        reply = client.exchange_code_for_token("")
        assert reply["token_type"] == "Bearer" and r.jwt_unsafe_parse(reply["id_token"])["sub"] == "bob"
        assert client.user_info() == {"sub": "bob", "preferred_username": "bob"}
        # A real provider wants introspection posted with client credentials: its refusal is the reply.
        assert "error" in client.introspect()
    finally:
        node.stdin.close()
        node.wait(timeout=10)


def test_a_redirect_with_another_state_gives_none(r, provider, pki, browser):
    provider.set(state="forged")
    assert new_client(r, provider, pki).get_access_code() is None
    provider.set(state="")
    assert new_client(r, provider, pki).get_access_code() is None


def test_token_errors_are_replies(r, provider, pki):
    client = new_client(r, provider, pki)
    assert client.exchange_code_for_token("wrong") == {"error": "invalid_grant"}
    assert client.exchange_code_for_token("c-1")["access_token"] == "at-1"


@pytest.mark.parametrize("rule, follows", [("bundle", True), ("0", True), ("", False)])
def test_discovery_redirected_from_http_to_https_checks_by_the_clients_rule(r, provider, pki, tmp_path, rule,
                                                                            follows):
    moved = (f"HTTP/1.1 302 Found\r\nLocation: {provider.issuer}/.well-known/openid-configuration\r\n"
             "Content-Length: 0\r\n\r\n")
    plain = ScriptedHttp([[moved, False]], tmp_path / "log")
    try:
        client = new_client(r, provider, pki, issuer=f"http://127.0.0.1:{plain.port}",
                            verify_cert=str(pki.bundle) if rule == "bundle" else rule)
        # "": the system's authorities, which do not know the provider's.
        assert client.userinfo_endpoint == (provider.issuer + "/userinfo" if follows else "")
    finally:
        plain.stop()


def test_discovery_failures_are_retried(r, provider, pki):
    client = new_client(r, provider, pki)
    provider.set(discovery_status=404)
    assert client.authorization_endpoint == "" and client.token_endpoint == ""
    provider.set(discovery_status=200, discovery_malformed=True)
    assert client.USERINFO_ENDPOINT == ""
    assert provider.state()["discoveries"] == 3
    provider.set(discovery_malformed=False)
    assert client.userinfo_endpoint == provider.issuer + "/userinfo"
    with pytest.raises(Exception, match=f"^Unable to get authorization_endpoint from issuer https://nowhere.invalid$"):
        new_client(r, provider, pki, issuer="https://nowhere.invalid").get_access_code()


def test_the_provider_certificate_is_checked_unless_verify_cert_is_0(r, provider, pki):
    # An empty verify_cert checks against the system's authorities, which do not know the test CA:
    # discovery fails (a warning), so no token endpoint is known and nothing is sent.
    client = new_client(r, provider, pki, verify_cert="")
    assert client.exchange_code_for_token("c-1") is None and client.token_endpoint == ""
    assert provider.state()["discoveries"] == 0
    assert new_client(r, provider, pki, verify_cert="0").exchange_code_for_token("c-1")["access_token"] == "at-1"


def test_a_provider_reply_without_end_fails_naming_the_limit(fresh, tmp_path):
    double = ScriptedHttp([["HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + " " * 1024, False, 0, 0]],
                          tmp_path / "log")
    try:
        result = fresh.run("""
            import sys
            import rizazovuraze as r
            client = r.openidconnect.OpenIdConnectClient()
            client.userinfo_endpoint = sys.argv[1]
            try:
                client.user_info("token")
            except Exception as failure:
                print(failure)
            """, f"http://127.0.0.1:{double.port}/userinfo", wrapper=killed_after(60), memory_limit=1 << 30)
        assert "The reply is larger than 4194304 bytes" in result.stdout
    finally:
        double.stop()


def test_settings_as_attributes_config_and_files(r, tmp_path):
    client = r.openidconnect.OpenIdConnectClient()
    assert repr(client) == str(client) == "PelkOpenIdConnectClient"
    assert client.redirect_uri == "http://127.0.0.1:8095/callback" and client.username_key == "preferred_username"
    client.CLIENT_ID = "abc"
    client.config = {"issuer": "https://i", "Scope": "openid email", "unknown": 1}
    config = client.config
    assert list(config) == ["scope", "issuer", "client_id", "client_secret", "http_proxy", "callback_timeout",
                            "useragent_message"]
    assert config["client_id"] == "abc" and config["scope"] == "openid email" and config["callback_timeout"] == 60
    assert config["useragent_message"].startswith("<html><body>\n<script>\nsetTimeout(function() {\n")
    client.callback_timeout = "7"
    assert client.callback_timeout == 7
    with pytest.raises(TypeError):
        client.config = {}
    with pytest.raises(TypeError):
        r.openidconnect.OpenIdConnectClient(1)
    (tmp_path / "c.json").write_text('{"client_id": "from-json", "callback_timeout": 9}')
    (tmp_path / "c.ini").write_text("[other]\nclient_id=no\n[openid]\nclient_id=from-ini\n")
    assert client.load_config(str(tmp_path / "c.json")) is True and client.client_id == "from-json"
    assert client.callback_timeout == 9
    assert client.load_config(str(tmp_path / "c.ini")) is True and client.client_id == "from-ini"
    assert client.load_config(str(tmp_path / "c.ini"), "missing") is False
    assert client.load_config(str(tmp_path / "none.ini")) is False


@pytest.mark.parametrize("method, doc", [
    ("load_config", 'load_config(config_filename:str, section:str="openid")->bool'),
    ("listen_oauth2_code_state", "listen_oauth2_code_state()->str"),
    ("get_access_code", "get_access_code() -> str"),
    ("exchange_code_for_token", "exchange_code_for_token(code:str) -> dict"),
    ("user_info", "user_info(access_token: str) -> Dict"),
    ("introspect", "introspect(access_token: str) -> Dict"),
])
def test_method_doc_strings(r, method, doc):
    assert getattr(r.openidconnect.OpenIdConnectClient, method).__doc__ == doc


@pytest.mark.parametrize("value, error", [
    (2**32 + 5, OverflowError),   # would read back as 5
    (2**31, OverflowError),       # would be negative: no wait at all
    (-2**31 - 1, OverflowError),
    ("4294967301", OverflowError),
    ("abc", ValueError),
    (1.5, ValueError),
])
def test_callback_timeout_outside_32_bits_is_refused(r, tmp_path, value, error):
    client = r.openidconnect.OpenIdConnectClient()
    client.callback_timeout = 9
    with pytest.raises(error):
        client.callback_timeout = value
    with pytest.raises(error):
        client.config = {"callback_timeout": value}
    (tmp_path / "c.json").write_text(json.dumps({"callback_timeout": value}))
    (tmp_path / "c.ini").write_text(f"[openid]\ncallback_timeout={value}\n")
    for name in ("c.json", "c.ini"):
        with pytest.raises(error):
            client.load_config(str(tmp_path / name))
    assert client.callback_timeout == 9
    client.callback_timeout = 2**31 - 1
    assert client.callback_timeout == 2**31 - 1 and client.config["callback_timeout"] == 2**31 - 1


REQUESTER = textwrap.dedent("""
    import socket, sys, time
    port, requests = int(sys.argv[1]), sys.argv[2:]
    for request in requests:
        for _ in range(200):
            try:
                s = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        s.sendall(request.encode() + b" HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
        print(s.recv(100).split(b"\\r\\n")[0].decode(), flush=True)
        s.close()
""")


def on_free_port(listen):
    """listen(port) on a free port, again on a fresh one when the module cannot listen on it:
    another test took it between the pick and the bind."""
    def attempt():
        port = free_port()
        try:
            return listen(port)
        except Exception as error:
            if str(error).startswith(f"Unable to listen on 127.0.0.1:{port}:"):
                raise StartFailed(str(error)) from error
            raise
    return start_on_free_ports(attempt)


def listen_with(r, requests, **arguments):
    def listen(port):
        requester = subprocess.Popen([sys.executable, "-c", REQUESTER, str(port), *requests], stdout=subprocess.PIPE,
                                     text=True)
        try:
            received = r.listen_oidc_code_state(port, **arguments)
            return received, requester.communicate(timeout=20 * SLOWDOWN)[0].split("\n")[:-1]
        finally:
            requester.kill()
            requester.wait()
    return on_free_port(listen)


def test_a_port_taken_after_the_pick_is_left_for_a_fresh_one(r, monkeypatch):
    fresh = free_port
    with socket.create_server(("127.0.0.1", 0)) as holder:
        picks = iter([holder.getsockname()[1]])
        monkeypatch.setitem(globals(), "free_port", lambda: next(picks, None) or fresh())
        assert listen_with(r, ["GET /callback?code=abc"], timeout=20) == ("abc", ["HTTP/1.1 200 OK"])


@pytest.mark.parametrize("requests, code, answers", [
    (["GET /callback?code=abc"], "abc", ["HTTP/1.1 200 OK"]),
    (["GET /callback?code=abc&state="], "abc", ["HTTP/1.1 200 OK"]),
    (["GET /callback?code=abc&state=S"], None, ["HTTP/1.1 200 OK"]),
    (["GET /other"], "", ["HTTP/1.1 200 OK"]),
    (["PUT /callback?code=no", "POST /callback?code=a%20b+c"], "a b c", ["HTTP/1.1 405 Method Not Allowed",
                                                                        "HTTP/1.1 200 OK"]),
])
def test_the_listener_takes_the_first_get_or_post(r, requests, code, answers):
    assert listen_with(r, requests, timeout=20) == (code, answers)


IDLE_THEN_REQUEST = textwrap.dedent("""
    import socket, sys, time
    port, idle, request = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    def connect():
        for _ in range(200):
            try:
                return socket.create_connection(("127.0.0.1", port))
            except OSError:
                time.sleep(0.05)
    # A browser's spare connections: some silent, some with half a request.
    held = [connect() for _ in range(idle)]
    for n, spare in enumerate(held):
        if n % 2:
            spare.sendall(b"GET /callback?code=idle")
    time.sleep(0.2)
    if request:
        s = connect()
        s.settimeout(8)
        s.sendall(request.encode() + b" HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
        try:
            print(s.recv(100).split(b"\\r\\n")[0].decode(), flush=True)
        except socket.timeout:
            pass
        # Only now do the spare connections carry a request: one answered first ends the wait too early.
        for n, spare in enumerate(held):
            try:
                spare.sendall(b"" if n % 2 else b"GET /callback?code=idle")
                spare.sendall(b" HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
            except OSError:
                pass
    sys.stdin.read()
""")


@pytest.mark.parametrize("idle, redirect, timeout, result", [
    (1, "GET /callback?code=abc", 20, ("abc", "HTTP/1.1 200 OK")),
    (40, "GET /callback?code=abc", 20, ("abc", "HTTP/1.1 200 OK")),  # more than the listener holds
    (3, "", 1, (None, "")),  # its own deadline still ends the wait
])
def test_idle_connections_do_not_hold_back_the_redirect(r, idle, redirect, timeout, result):
    def listen(port):
        client = subprocess.Popen([sys.executable, "-c", IDLE_THEN_REQUEST, str(port), str(idle), redirect],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            code = r.listen_oidc_code_state(port, timeout=timeout)
            client.stdin.close()
            return code, client.stdout.read().strip()
        finally:
            client.kill()
            client.wait()
    assert on_free_port(listen) == result


def test_the_listener_gives_up_after_its_time_out(r):
    assert on_free_port(lambda port: r.listen_oidc_code_state(port=port, timeout=1)) is None
    with pytest.raises(TypeError, match=r"listen_oidc_code_state\(port:int=8095"):
        r.listen_oidc_code_state(1, 2, 3)


def test_the_listener_keeps_the_interpreter_lock_while_it_waits(r):
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.05)
        before = len(ticks)
        assert on_free_port(lambda port: r.listen_oidc_code_state(port=port, timeout=1)) is None
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    # A free lock would give hundreds of ticks in the second waited; a loaded machine may switch
    # threads a few times on the way in and out of the call.
    assert during <= 10


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def test_jwt_claims_without_signature_check(r):
    claims = {"sub": "1", "nested": {"a": [1, "x"]}, "é": "ü"}
    payload = b64url(json.dumps(claims).encode())
    assert r.jwt_unsafe_parse(f"h.{payload}.") == claims
    assert r.jwt_unsafe_parse(token=f"h.{payload}.sig.extra") == claims
    # Integers past 64 bits keep their digits, numbers past a double's range are infinities: as
    # Python's json reads them.
    big = '{"sub":"1","id":18446744073709551616,"u":9223372036854775809,"m":-9223372036854775809,' \
          '"l":[12345678901234567890123,-18446744073709551617,9223372036854775807,-9223372036854775808],' \
          '"exp":1e400,"n":-1e400}'
    claims = r.jwt_unsafe_parse(f"h.{b64url(big.encode())}.")
    assert claims == json.loads(big) and repr(claims) == repr(json.loads(big))
    for bad in [None, "", "abc", f"h.{payload}", "h.%%%.s", f"h.{b64url(b'[1]')}.s", f"h.{b64url(b'no')}.s"]:
        with pytest.raises(Exception, match="^Invalid JWT$"):
            r.jwt_unsafe_parse(bad)
