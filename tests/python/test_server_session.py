"""pelkserver_login, pelkserver_request and pelkserver_logout against the management-server double
(HTTPS on loopback, its certificates issued and its signatures checked by python3-cryptography),
and Kerberos logins against the loopback MIT KDC."""
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import kdc as kdc_peer  # noqa: E402
from peers.certs import CLIENT_KEY_PASSWORD, make_pki  # noqa: E402
from peers.common import free_port, stop, wait_listening  # noqa: E402

PEERS = Path(__file__).resolve().parents[1] / "peers"


class Double:
    def __init__(self, pki, folder, host="127.0.0.1", env=None, **config):
        self.port = free_port()
        command = ["/usr/bin/python3", str(PEERS / "management_accounts.py"), "--port", str(self.port),
                   "--tls-cert", str(pki.server_chain), "--tls-key", str(pki.server_key),
                   "--ca-cert", str(pki.intermediate), "--ca-key", str(pki.dir / "intermediate.key"),
                   "--config", json.dumps(config)]
        self.process = subprocess.Popen(command, env=env)
        wait_listening(self.port)
        self.url = f"https://{host}:{self.port}"
        self.ini = Path(folder) / f"pelk-get-{self.port}.ini"
        self.write_ini(pki.bundle)

    def write_ini(self, ca):
        self.ini.write_text(f"[global]\npelk_server={self.url}\nverify_cert={ca}\n")

    def state(self, **changes):
        import ssl
        import urllib.request
        context = ssl.create_default_context()
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        data = json.dumps(changes).encode() if changes else None
        with urllib.request.urlopen(f"https://127.0.0.1:{self.port}/_test/state", data, context=context) as reply:
            return json.loads(reply.read())

    def stop(self):
        stop(self.process)


USERS = {"bob": "Bob-pw-1", "carol": "Carol-pw-1", "test client": "x"}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def double(pki, tmp_path, r):
    server = Double(pki, tmp_path, users=USERS, otp_users=["carol"])
    yield server
    r.pelkserver_logout(str(server.ini))
    server.stop()


def echo(r, double, **kwargs):
    reply = r.pelkserver_request(str(double.ini), "api/v3/echo", **kwargs)
    assert reply["http_status"] == 200, reply
    return json.loads(reply["content"])["result"]


def test_password_login_sends_a_csr_and_later_requests_present_the_certificate(r, double, tmp_path):
    result = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    assert set(result) == {"user", "client_certificate", "client_private_key", "client_private_key_password",
                           "session_cookies"}
    assert result["user"] == "bob" and "pelk_session" in result["session_cookies"]
    login = double.state()["logins"][-1]
    assert list(login) == ["user", "get_token", "client_csr", "password"] and login["password"] == len("Bob-pw-1")
    csr = tmp_path / "login.csr"
    csr.write_text(login["client_csr"])
    subprocess.run(["openssl", "req", "-verify", "-noout", "-in", str(csr)], check=True, capture_output=True)

    # The issued certificate, its key (encrypted under the password returned) and the files' rights.
    certificate = Path(result["client_certificate"])
    assert certificate.name.startswith("tc-") and certificate.read_text() == double.state()["issued"][-1][1]
    key = Path(result["client_private_key"])
    assert key.stat().st_mode & 0o777 == 0o600 and certificate.stat().st_mode & 0o777 == 0o600
    subprocess.run(["openssl", "pkey", "-in", str(key), "-passin", "pass:" + result["client_private_key_password"],
                    "-noout"], check=True, capture_output=True)

    seen = echo(r, double, auth_context=result)
    assert seen["peer_cn"] == "bob" and seen["user"] == "bob"
    # Without the client certificate (use_ssl_auth off and none configured), the cookies still work.
    seen = echo(r, double, auth_context=result, use_ssl_auth=False)
    assert seen["peer_cn"] == "" and seen["user"] == "bob"

    assert r.pelkserver_logout(str(double.ini)) is True
    assert not certificate.exists() and not key.exists()


@pytest.mark.parametrize("password, otp_code, sent_password, sent_code", [
    ("Carol-pw-1{123456}", None, len("Carol-pw-1"), "123456"),
    ("Carol-pw-1", "123456", len("Carol-pw-1"), "123456"),
])
def test_one_time_code_with_the_password_or_apart(r, double, password, otp_code, sent_password, sent_code):
    result = r.pelkserver_login(str(double.ini), "carol", password, otp_code=otp_code, get_token=True, get_acls=True)
    login = double.state()["logins"][-1]
    assert login["password"] == sent_password and login["otp_code"] == sent_code
    assert "session_cookies" not in result and result["token"] in double.state()["tokens"]
    assert result["user_acls"] == {"admin": False, "edit_base_package": ["app-*"]}


def test_refused_logins_say_why(r, double):
    with pytest.raises(Exception, match=r"^Login failed: .*Bad credentials") as raised:
        r.pelkserver_login(str(double.ini), "bob", "wrong")
    assert "<h1>" not in str(raised.value)
    with pytest.raises(Exception, match=r"^Login failed: .*Bad one-time code"):
        r.pelkserver_login(str(double.ini), "carol", "Carol-pw-1{654321}")


def test_token_login_and_a_request_carrying_the_token(r, double):
    token = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", get_token=True)["token"]
    r.pelkserver_logout(str(double.ini))
    # No password: only the token, sent as bearer, lets the double accept this login.
    result = r.pelkserver_login(str(double.ini), "bob", login_token=token, login_method=5)
    assert double.state()["logins"][-1]["password"] is None and "session_cookies" in result
    seen = echo(r, double, auth_context={"user": "bob"}, token=token, use_ssl_auth=False)
    assert ("Authorization", "Bearer " + token) in [tuple(h) for h in seen["headers"]]


def test_client_certificate_login_with_an_encrypted_key(r, double, pki):
    cert = (str(pki.client_cert), str(pki.client_key), CLIENT_KEY_PASSWORD)
    result = r.pelkserver_login(str(double.ini), "test client", cert=cert, login_method=6)
    assert result["client_certificate"] == str(pki.client_cert)
    assert result["client_private_key_password"] == CLIENT_KEY_PASSWORD
    assert "client_csr" not in double.state()["logins"][-1]
    with pytest.raises(Exception, match="cert must hold"):
        r.pelkserver_login(str(double.ini), "test client", cert=(str(pki.client_cert),), login_method=6)


def test_request_methods_bodies_and_headers(r, double):
    assert echo(r, double)["method"] == "GET"
    seen = echo(r, double, data=b"abc\0def")
    assert seen["method"] == "POST" and seen["body"] == "abc"
    seen = echo(r, double, additional_headers="X-One: 1\r\nCookie: planted=1\r\nX-Two: 2")
    headers = [tuple(h) for h in seen["headers"]]
    assert ("X-One", "1") in headers and ("X-Two", "2") in headers
    assert not any("planted" in value for name, value in headers if name.lower() == "cookie")
    assert r.pelkserver_request(str(double.ini), "api/v3/echo", method="PUT", data=b"x")["http_status"] == 401

    for bad in ["X-One: 1\r\nGET /other HTTP/1.1", "X-One: 1\rX-Two: 2", "no colon"]:
        with pytest.raises(Exception, match="additional_headers"):
            r.pelkserver_request(str(double.ini), "api/v3/echo", additional_headers=bad)
    with pytest.raises(TypeError):
        r.pelkserver_request(str(double.ini), "api/v3/echo", additional_headers=None)
    with pytest.raises(Exception, match="line breaks"):
        r.pelkserver_request(str(double.ini), "api/v3/echo", auth_context={"user": "bob"}, token="t\r\nX: 1")


def test_a_server_outside_the_ca_is_a_client_error(r, double, pki, tmp_path):
    other = make_pki(tmp_path / "other")
    double.write_ini(other.root)
    reply = r.pelkserver_request(str(double.ini), "api/v3/echo")
    assert reply["http_status"] == 400 and reply["content"].startswith("Http client error: ")
    with pytest.raises(Exception, match="^Login failed"):
        r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")


def test_a_ticking_thread_runs_while_login_and_request_wait(r, double):
    double.state(delay=1.0)
    ticks = []
    running = threading.Event()

    def tick():
        running.set()
        while len(ticks) < 1000 and not stop_ticking.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    for call in (lambda: r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1"),
                 lambda: r.pelkserver_request(str(double.ini), "api/v3/echo")):
        ticks.clear()
        stop_ticking = threading.Event()
        thread = threading.Thread(target=tick)
        thread.start()
        running.wait()
        started = time.monotonic()
        call()
        finished = time.monotonic()
        stop_ticking.set()
        thread.join()
        assert any(started < t < finished for t in ticks)


def test_a_debug_log_of_a_login_holds_no_secret(fresh, pki, tmp_path):
    server = Double(pki, tmp_path, users=USERS)
    try:
        probe = fresh.run("""
            import os
            exe = os.path.basename(os.readlink("/proc/self/exe"))
            folder = "/var/log" if os.access("/var/log", os.W_OK) else os.path.expanduser("~/.local/state/log")
            print(os.path.join(folder, exe + ".log"))
            """).stdout.strip()
        log = Path(probe)
        before = log.stat().st_size if log.exists() else 0
        result = fresh.run(f"""
            import json, rizazovuraze as r
            result = r.pelkserver_login({str(server.ini)!r}, "bob", "Bob-pw-1", get_token=True)
            reply = r.pelkserver_request({str(server.ini)!r}, "api/v3/echo", auth_context=result)
            print(json.dumps([result["token"], result["client_private_key_password"]]))
            """, "--loglevel=debug")
        token, key_password = json.loads(result.stdout.strip().splitlines()[-1])
        text = result.stdout + result.stderr + (log.read_bytes()[before:].decode(errors="replace") if log.exists() else "")
        assert "Login server:" in text
        state = server.state()
        for secret in [*state["sessions"], *state["tokens"], key_password, "Bob-pw-1"]:
            assert secret not in text
    finally:
        server.stop()


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    try:
        kdc = kdc_peer.Kdc(tmp_path_factory.mktemp("kdc"))
    except (OSError, subprocess.CalledProcessError) as missing:
        pytest.skip(f"no MIT KDC here: {missing}")
    yield kdc
    kdc.stop()


@pytest.mark.parametrize("with_ticket", [True, False], ids=["ticket cache", "password"])
def test_kerberos_logins(fresh, kdc, pki, tmp_path, with_ticket):
    env = dict(kdc.env, KRB5_KTNAME=str(kdc.keytab), KRB5CCNAME=f"FILE:{tmp_path}/ccache")
    principal = f"{kdc_peer.USER}@{kdc_peer.REALM}"
    server = Double(pki, tmp_path, host="localhost", env=env, kerberos=True)
    try:
        if with_ticket:
            subprocess.run(["kinit", principal], input=kdc_peer.USER_PASSWORD + "\n", text=True, env=env, check=True,
                           capture_output=True)
            call = f"r.pelkserver_login({str(server.ini)!r}, {principal!r}, login_method=2)"
        else:
            call = f"r.pelkserver_login({str(server.ini)!r}, {principal!r}, {kdc_peer.USER_PASSWORD!r})"
        result = fresh.run(f"""
            import json, rizazovuraze as r
            print(json.dumps({call}))
            """, env=env)
        assert json.loads(result.stdout.strip().splitlines()[-1])["user"] == principal
        login = server.state()["logins"][-1]
        assert login["password"] == (None if with_ticket else len(kdc_peer.USER_PASSWORD))
    finally:
        server.stop()
