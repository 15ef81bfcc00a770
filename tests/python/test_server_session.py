"""pelkserver_login, pelkserver_request and pelkserver_logout against the management-server double
(HTTPS on loopback, its certificates issued and its signatures checked by python3-cryptography),
and Kerberos logins against the loopback MIT KDC."""
import base64
import json
import os
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path
from urllib.parse import quote, urlsplit

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki, make_self_signed  # noqa: E402
from peers.common import free_port  # noqa: E402
from peers.oidc_provider import Provider  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402
from peers.slow_link import SlowLink  # noqa: E402
from conftest import PACED_PEER_TIMEOUT_MS, SANITIZER_SLOWDOWN  # noqa: E402

PEERS = Path(__file__).resolve().parents[1] / "peers"


class Double:
    """The management-server double in a process of its own (the module keeps the interpreter lock
    through some network waits), with its KDC; the accounts are set up afresh by each test."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "peers.management_server", str(folder)],
                                        cwd=PEERS.parent, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.process.stdout.readline())
        self.bundle = self.info["bundle"]
        self.ini = self.folder / "pelk-get.ini"

    def configure(self, host="127.0.0.1", ca=None, **config):
        self.url = f"https://{host}:{self.info['https_port']}"
        self.write_ini(ca or self.bundle)
        return self.state(**config)

    def write_ini(self, ca):
        self.ini.write_text(f"[global]\npelk_server={self.url}\nverify_cert={ca}\n")

    def state(self, **config):
        import urllib.request
        data = json.dumps(config).encode() if config else None
        with urllib.request.urlopen(f"http://127.0.0.1:{self.info['http_port']}/_accounts/config", data) as reply:
            return json.loads(reply.read())

    def set_modes(self, **modes):
        import urllib.request
        request = urllib.request.Request(f"http://127.0.0.1:{self.info['http_port']}/_test/set",
                                         json.dumps(modes).encode(), method="POST")
        urllib.request.urlopen(request).read()

    def journal(self):
        """Every request the double's listeners saw, in order."""
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.info['http_port']}/_test/journal") as reply:
            return json.loads(reply.read())

    def last_request(self, path):
        """What the double saw of the last request to `path`: its headers and client certificate."""
        return [entry for entry in self.journal() if entry["path"] == path][-1]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


USERS = {"bob": "Bob-pw-1", "carol": "Carol-pw-1"}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    double = Double(tmp_path_factory.mktemp("double"))
    yield double
    double.stop()


@pytest.fixture
def double(server, r):
    server.configure(users=USERS, otp_users=["carol"])
    yield server
    r.pelkserver_logout(str(server.ini))


def whoami(r, double, **kwargs):
    reply = r.pelkserver_request(str(double.ini), "api/v3/whoami", **kwargs)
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

    seen = whoami(r, double, auth_context=result)
    assert seen["client_cn"] == "bob" and seen["user"] == "bob"

    assert r.pelkserver_logout(str(double.ini)) is True
    assert not certificate.exists() and not key.exists()


def test_a_user_spelled_otherwise_by_the_server_keeps_the_key_made_for_it(r, server):
    server.configure(users={"Bob": "Bob-pw-1"}, canonical_names={"Bob": "bob"})
    try:
        result = r.pelkserver_login(str(server.ini), "Bob", "Bob-pw-1")
        key = Path(result["client_private_key"])
        subprocess.run(["openssl", "pkey", "-in", str(key), "-passin", "pass:" + result["client_private_key_password"],
                        "-noout"], check=True, capture_output=True)
        seen = whoami(r, server, auth_context=result)
        assert seen["client_cn"] == "Bob" and seen["user"] == "bob"
    finally:
        r.pelkserver_logout(str(server.ini))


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


def test_a_user_no_certificate_can_name_gets_a_temporary_one_for_the_name_the_server_gives(r, server):
    # No request goes with the login; the server's spelling fits a certificate, which is then
    # asked for apart.
    typed = "b" * 65
    server.configure(users={typed: "Bob-pw-1"}, canonical_names={typed: "dora"})
    try:
        result = r.pelkserver_login(str(server.ini), typed, "Bob-pw-1")
        state = server.state()
        assert "client_csr" not in state["logins"][-1]
        assert [cn for cn, _ in state["issued"]] == ["dora"]
        assert Path(result["client_certificate"]).read_text() == state["issued"][-1][1]
    finally:
        r.pelkserver_logout(str(server.ini))


def test_an_unknown_login_method_fails_without_a_word_and_sends_nothing(r, double):
    before = len(double.state()["logins"])
    with pytest.raises(Exception, match="^Login failed: $"):
        r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", login_method=7)
    assert len(double.state()["logins"]) == before


def test_without_ssl_auth_the_login_certificate_is_not_presented(r, double):
    result = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    seen = whoami(r, double, auth_context=result, use_ssl_auth=False)
    assert seen["client_cn"] == "" and seen["user"] == "bob"
    assert whoami(r, double, auth_context=result)["client_cn"] == "bob"


def test_threads_sharing_one_login_keep_what_their_exchange_needs(r, double):
    # Each request makes its own connection, whose handshake decrypts the login's client key with
    # the password the session holds; pings without a user run beside them.
    login = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    replies, done = [], threading.Event()

    def with_login():
        for _ in range(15):
            replies.append(r.pelkserver_request(str(double.ini), "api/v3/whoami", auth_context=login))

    def ping():
        while not done.is_set():
            r.pelkserver_request(str(double.ini), "ping")

    pingers = [threading.Thread(target=ping) for _ in range(2)]
    users = [threading.Thread(target=with_login) for _ in range(6)]
    for thread in pingers + users:
        thread.start()
    for thread in users:
        thread.join()
    done.set()
    for thread in pingers:
        thread.join()
    failed = [reply for reply in replies if reply["http_status"] != 200]
    assert failed == [] and len(replies) == 90
    assert {json.loads(reply["content"])["result"]["client_cn"] for reply in replies} == {"bob"}


def _at_once(work, rounds=40):
    """Runs each (label, call) of `work` `rounds` times on a thread of its own, every thread at
    once; gives the count of each outcome by label."""
    outcomes = {label: Counter() for label, _ in work}

    def run(label, call):
        for _ in range(rounds):
            outcomes[label][call()] += 1

    threads = [threading.Thread(target=run, args=pair) for pair in work]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


def test_requests_of_one_user_at_once_answer_with_their_own_password(r, double):
    # Two threads send bob's right password and two a wrong one, all at once: each request
    # answers the server's Basic challenge with the password it was given, never with the one
    # another request keeps in bob's session meanwhile.
    def status(password=None):
        return lambda: r.pelkserver_request(str(double.ini), "api/v3/basic", user="bob", password=password,
                                            use_ssl_auth=False)["http_status"]

    outcomes = _at_once([("right", status("pw")), ("wrong", status("not-pw"))] * 2)
    assert outcomes == {"right": {200: 80}, "wrong": {401: 80}}
    # What a request was given stays in the session for bob's later calls that give none.
    assert status("pw")() == 200
    assert status()() == 200


def test_requests_of_one_user_at_once_send_their_own_token(r, double):
    def bearer(token):
        def sent():
            reply = r.pelkserver_request(str(double.ini), "api/v3/whoami", auth_context={"user": "bob"},
                                         token=token, use_ssl_auth=False)
            headers = json.loads(reply["content"])["result"]["headers"]
            return [value for name, value in headers if name == "Authorization"][0]
        return sent

    outcomes = _at_once([("a", bearer("tok-a")), ("b", bearer("tok-b"))] * 2, rounds=150)
    assert outcomes == {"a": {"Bearer tok-a": 300}, "b": {"Bearer tok-b": 300}}


def _origin_ini(double, folder, origin, host=None):
    """A configuration naming one listener of the double ("https", "other", "http", "v6"), by
    `host` when given (another name or spelling of its address)."""
    scheme, address = {"http": ("http", "127.0.0.1"), "v6": ("http", "[::1]")}.get(origin, ("https", "127.0.0.1"))
    host = host or address
    ini = folder / f"{origin}-{host.strip('[]').replace(':', '.')}.ini"
    ini.write_text(f"[global]\npelk_server={scheme}://{host}:{double.info[origin + '_port']}\n"
                   f"verify_cert={double.bundle}\n")
    return str(ini)


def _sent(double, path, origin):
    """The header names of the last request to `path` at that listener."""
    last = [entry for entry in double.journal() if entry["path"] == path and entry["origin"] == origin][-1]
    return {name for name, _ in last["headers"]}


@pytest.mark.parametrize("origin, answered", [
    ("https", True),   # the origin the password and the cookie were given by
    ("other", False),  # the same scheme and host, another port: another service
    ("http", False),   # plain http on the same host: an https secret never goes in clear
])
def test_a_stored_password_and_session_cookie_answer_only_their_own_origin(r, double, tmp_path, origin, answered):
    r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")  # its session cookie, kept for bob
    given = r.pelkserver_request(str(double.ini), "api/v3/basic", user="bob", password="pw", use_ssl_auth=False)
    assert given["http_status"] == 200
    # A later call of bob that gives no password, to one of the three listeners of the host.
    reply = r.pelkserver_request(_origin_ini(double, tmp_path, origin), "api/v3/basic", user="bob",
                                 use_ssl_auth=False)
    assert reply["http_status"] == (200 if answered else 401)
    sent = _sent(double, "/api/v3/basic", origin)
    assert ("Authorization" in sent, "Cookie" in sent) == (answered, answered)


def test_a_server_named_by_an_ipv6_literal_finds_the_password_kept_for_it(r, double, tmp_path):
    if not double.info["v6_port"]:
        pytest.skip("this machine has no ::1")
    ini = _origin_ini(double, tmp_path, "v6")
    assert r.pelkserver_request(ini, "api/v3/basic", user="bob", password="pw")["http_status"] == 200
    assert r.pelkserver_request(ini, "api/v3/basic", user="bob")["http_status"] == 200


def test_cookies_given_back_in_an_auth_context_keep_their_flags(r, double, tmp_path):
    cookie = {"Value": "s3cr3t", "Expires": "", "Domain": "127.0.0.1", "Path": "/", "Secure": True,
              "HttpOnly": True}
    context = {"user": "bob", "session_cookies": {"kept": cookie}}

    def cookies_sent(ini):
        return _cookies_in(r.pelkserver_request(ini, "api/v3/whoami", auth_context=context, use_ssl_auth=False))

    assert cookies_sent(_origin_ini(double, tmp_path, "http")) == []  # Secure: never over plain http
    assert cookies_sent(str(double.ini)) == ["kept=s3cr3t"]
    # The session's list, as a login of bob reports it, still has both flags.
    kept = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")["session_cookies"]["kept"]
    assert (kept["Secure"], kept["HttpOnly"]) == (True, True)


def _session_cookies_sent(double, origin):
    """The pelk_session values the last whoami at that listener carried."""
    last = [entry for entry in double.journal() if entry["path"] == "/api/v3/whoami" and entry["origin"] == origin][-1]
    return [value.partition("=")[2] for name, value in last["headers"]
            if name == "Cookie" and value.startswith("pelk_session=")]


@pytest.mark.parametrize("https_host, http_host", [("127.0.0.1", "127.0.0.1"), ("127.0.0.1", "localhost")])
@pytest.mark.parametrize("order", ["CAC", "ACA"])
def test_a_logins_dict_holds_its_own_origins_cookies_which_go_back_where_they_match(r, double, tmp_path, order,
                                                                                     https_host, http_host):
    # Logins of bob at A (https) and C (plain http): each origin sets its own session cookie of
    # one name, which the session keeps apart and sends each origin alone.
    ini = {"A": _origin_ini(double, tmp_path, "https", https_host), "C": _origin_ini(double, tmp_path, "http", http_host)}
    listener = {"A": "https", "C": "http"}
    r.pelkserver_request(ini["A"], "ping", user="carol")  # bob's logins start on a session of their own
    for name in order:
        login = r.pelkserver_login(ini[name], "bob", "Bob-pw-1")
        r.pelkserver_request(ini[name], "api/v3/whoami", user="bob", use_ssl_auth=False)
        own = _session_cookies_sent(double, listener[name])
        assert len(own) == 1 and list(login["session_cookies"]) == ["pelk_session"]
        assert login["session_cookies"]["pelk_session"]["Value"] == own[0], name

    # The last dict given back: its cookie goes to its own origin, also when the session no longer
    # knows it (another user's call replaced it meanwhile), and to the other one only as cookies
    # go: one got over https never in clear, one got over http to https on its host (its Domain
    # matches, and a port has no part in a cookie's rule).
    here, there = order[-1], order[-2]
    crosses = here == "C" and https_host == http_host
    for fresh_session in (False, True):
        if fresh_session:
            r.pelkserver_request(ini[there], "ping", user="carol")
        reply = r.pelkserver_request(ini[here], "api/v3/whoami", auth_context=login, use_ssl_auth=False)
        assert json.loads(reply["content"])["result"]["user"] == "bob"
        assert _session_cookies_sent(double, listener[here]) == own
        if fresh_session:
            r.pelkserver_request(ini[there], "ping", user="carol")
        r.pelkserver_request(ini[there], "api/v3/whoami", auth_context=login, use_ssl_auth=False)
        assert (own[0] in _session_cookies_sent(double, listener[there])) == crosses


def _cookies_in(reply):
    """The Cookie lines a whoami reply says the double received."""
    return [value for name, value in json.loads(reply["content"])["result"]["headers"] if name == "Cookie"]


@pytest.mark.parametrize("host, domain, sent", [
    ("127.0.0.1", "127.0.0.1", True), ("127.0.0.1", "", True), ("127.0.0.1", "localhost", False),
    ("127.0.0.1", "127.0.0.2", False), ("127.0.0.1", "0.0.1", False),  # an address has no parent domain
    # Matched as cookies match domains: a leading or trailing dot and the letter case do not count.
    ("localhost", ".localhost", True), ("localhost", "localhost.", True), ("localhost", "LocalHost", True),
    ("localhost", "pelk.localhost", False), ("localhost", "calhost", False),
])
def test_a_cookie_a_caller_made_goes_to_the_host_its_domain_names(r, double, tmp_path, host, domain, sent):
    value = "made-" + os.urandom(6).hex()
    context = {"user": "dora", "session_cookies": {
        "made": {"Value": value, "Expires": "", "Domain": domain, "Path": "/", "Secure": False, "HttpOnly": False}}}
    ini = _origin_ini(double, tmp_path, "https", host)
    r.pelkserver_request(ini, "ping", user="carol")  # dora's session, with the cookies of earlier cases, goes
    reply = r.pelkserver_request(ini, "api/v3/whoami", auth_context=context, use_ssl_auth=False)
    assert _cookies_in(reply) == ([f"made={value}"] if sent else [])


def test_a_logins_dict_says_where_its_cookies_go_in_any_process(r, double, tmp_path, fresh):
    # An https login's session cookie given back by a process that never saw it handed out, as it
    # came or changed by its caller: it goes over https, and never in clear.
    login = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    cookie = login["session_cookies"]["pelk_session"]
    value = cookie["Value"]
    variants = {"as handed": ("pelk_session", cookie), "renamed": ("sid", cookie),
                "blank added": ("pelk_session", dict(cookie, Value=value + " "))}
    origins = {"https": str(double.ini), "http": _origin_ini(double, tmp_path, "http")}
    seen = json.loads(fresh.run("""
        import json, rizazovuraze as r
        login, variants, origins = (json.loads(argument) for argument in sys.argv[1:])
        seen = {}
        for variant, (name, cookie) in variants.items():
            for origin, ini in origins.items():
                r.pelkserver_request(ini, "ping", user="carol")  # a session that holds none of bob's
                reply = r.pelkserver_request(ini, "api/v3/whoami", use_ssl_auth=False,
                                             auth_context=dict(login, session_cookies={name: cookie}))
                headers = json.loads(reply["content"])["result"]["headers"]
                seen[variant + " " + origin] = [value.strip() for key, value in headers if key == "Cookie"]
        print(json.dumps(seen))
        """, *map(json.dumps, (login, variants, origins))).stdout)
    assert seen == {f"{variant} {origin}": [f"{name}={value}"] if origin == "https" else []
                    for variant, (name, _) in variants.items() for origin in origins}
    # What says so: its host, and Secure, as it came over https.
    assert (cookie["Domain"], cookie["Path"], cookie["Secure"], cookie["HttpOnly"]) == ("127.0.0.1", "/", True, True)


def _named_loopback(folder, *names):
    """A wrapper of fresh.run under which `names` are 127.0.0.1: a hosts file of its own, in a
    mount namespace of its own."""
    hosts = folder / "hosts"
    hosts.write_text("127.0.0.1 localhost " + " ".join(names) + "\n")
    return ("unshare", "-m", "sh", "-c", f'mount --bind "{hosts}" /etc/hosts && exec "$@"', "sh")


def test_a_host_only_cookie_given_back_in_another_process_stays_on_its_host(double, fresh, tmp_path):
    # pelk.example.test sets its session cookie without a Domain attribute, and "wide" with its
    # parent domain; the caller adds one cookie of each kind of its own.
    double.configure(users=USERS, login_cookies=["wide=w; Domain=example.test; Path=/"])
    names = ("pelk.example.test", "evil.pelk.example.test")
    wrapper = _named_loopback(tmp_path, *names)
    inis = {}
    for name in names:
        inis[name] = str(tmp_path / f"{name}.ini")
        Path(inis[name]).write_text(f"[global]\npelk_server=http://{name}:{double.info['http_port']}\nverify_cert=0\n")
    login = json.loads(fresh.run("""
        import json, rizazovuraze as r
        print(json.dumps(r.pelkserver_login(sys.argv[1], "bob", "Bob-pw-1")))
        """, inis["pelk.example.test"], wrapper=wrapper).stdout)
    cookies = login["session_cookies"]
    # As http.cookiejar writes them: a domain cookie's Domain has a leading dot.
    assert (cookies["pelk_session"]["Domain"], cookies["wide"]["Domain"]) == ("pelk.example.test", ".example.test")
    made = {"Value": "m", "Expires": "", "Path": "/", "Secure": False, "HttpOnly": False}
    cookies["mine"] = dict(made, Domain="pelk.example.test")
    cookies["mine_wide"] = dict(made, Domain=".pelk.example.test")
    sent = json.loads(fresh.run("""
        import json, rizazovuraze as r
        login, inis = json.loads(sys.argv[1]), json.loads(sys.argv[2])
        sent = {}
        for name, ini in inis.items():
            reply = r.pelkserver_request(ini, "api/v3/whoami", auth_context=login, use_ssl_auth=False)
            headers = json.loads(reply["content"])["result"]["headers"]
            sent[name] = sorted(value.partition("=")[0] for key, value in headers if key == "Cookie")
        print(json.dumps(sent))
        """, json.dumps(login), json.dumps(inis), wrapper=wrapper).stdout)
    assert sent == {"pelk.example.test": ["mine", "mine_wide", "pelk_session", "wide"],
                    "evil.pelk.example.test": ["mine_wide", "wide"]}


_ABSENT = object()


@pytest.mark.parametrize("secure, in_clear", [
    (True, False), ("TRUE", False), ("yes", False), ("on", False), (1, False), ("no", False), ([], False),
    (False, True), (0, True), ("false", True), ("False", True), ("0", True), ("", True), (None, True),
    (_ABSENT, True),
])
def test_a_given_back_cookie_goes_in_clear_only_when_its_secure_says_false(r, double, tmp_path, secure, in_clear):
    cookie = {"Value": "s3cr3t", "Expires": "", "Domain": "127.0.0.1", "Path": "/", "HttpOnly": False}
    if secure is not _ABSENT:
        cookie["Secure"] = secure
    ini = _origin_ini(double, tmp_path, "http")
    r.pelkserver_request(ini, "ping", user="carol")  # bob's session, with the cookies of earlier cases, goes
    reply = r.pelkserver_request(ini, "api/v3/whoami", use_ssl_auth=False,
                                 auth_context={"user": "bob", "session_cookies": {"kept": cookie}})
    assert _cookies_in(reply) == (["kept=s3cr3t"] if in_clear else [])


def test_a_nameless_cookie_in_a_logins_dict_keeps_the_others_going(r, double):
    double.configure(users=USERS, login_cookies=["=nameless; Path=/"])
    login = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    assert login["session_cookies"][""]["Value"] == "nameless"
    r.pelkserver_request(str(double.ini), "ping", user="carol")  # a session that holds none of bob's
    reply = r.pelkserver_request(str(double.ini), "api/v3/whoami", auth_context=login, use_ssl_auth=False)
    assert json.loads(reply["content"])["result"]["user"] == "bob"
    assert "=nameless" in _cookies_in(reply)  # as the session that got it sends it


@pytest.mark.parametrize("rule, accepted", [("0", True), ("bundle", True), ("another CA", False)])
def test_a_login_redirected_from_http_to_https_checks_by_the_callers_rule(r, double, tmp_path, rule, accepted):
    double.configure(users=USERS, sso_location=f"https://127.0.0.1:{double.info['https_port']}/api/v3/sso_login")
    verify = {"0": "0", "bundle": double.bundle, "another CA": make_self_signed(tmp_path)[0]}[rule]
    ini = tmp_path / "plain.ini"
    ini.write_text(f"[global]\npelk_server=http://127.0.0.1:{double.info['http_port']}\nverify_cert={verify}\n")
    if accepted:
        assert r.pelkserver_login(str(ini), "bob", "Bob-pw-1")["user"] == "bob"
    else:
        with pytest.raises(Exception, match="^Login failed"):
            r.pelkserver_login(str(ini), "bob", "Bob-pw-1")


def test_origins_that_set_one_name_and_value_each_get_it_back(r, double, tmp_path):
    double.configure(users=USERS, login_cookies=["SERVERID=app1; Path=/"])
    origins = {"https": str(double.ini), "other": _origin_ini(double, tmp_path, "other")}
    logins = {origin: r.pelkserver_login(ini, "bob", "Bob-pw-1") for origin, ini in origins.items()}
    for origin, ini in origins.items():
        r.pelkserver_request(ini, "ping", user="carol")
        reply = r.pelkserver_request(ini, "api/v3/whoami", auth_context=logins[origin], use_ssl_auth=False)
        assert "SERVERID=app1" in _cookies_in(reply), origin


@pytest.mark.parametrize("listener, host", [("other", "127.0.0.1"), ("https", "localhost"), ("http", "127.0.0.1")])
def test_a_login_redirected_to_another_origin_keeps_that_origins_cookies_there(r, double, tmp_path, listener, host):
    # The login server's own redirect sets a cookie too: that one is the login server's.
    scheme = "http" if listener == "http" else "https"
    double.configure(users=USERS, redirect_cookies=["route=r1; Path=/"],
                     sso_location=f"{scheme}://{host}:{double.info[listener + '_port']}/api/v3/sso_login")
    r.pelkserver_request(str(double.ini), "ping", user="carol")  # bob's login starts on a session of its own
    login = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    (sso_session,) = double.state()["sessions"]
    assert "sso_session" not in login["session_cookies"]
    assert login["session_cookies"]["route"]["Value"] == "r1"
    here = r.pelkserver_request(str(double.ini), "api/v3/whoami", user="bob", use_ssl_auth=False)
    assert not any(sso_session in line for line in _cookies_in(here))
    assert "route=r1" in _cookies_in(here)
    there = r.pelkserver_request(_origin_ini(double, tmp_path, listener, host), "api/v3/whoami", user="bob",
                                 use_ssl_auth=False)
    assert _cookies_in(there) == [f"sso_session={sso_session}"]


def test_cookies_of_any_bytes_come_back_as_the_server_set_them(r, double):
    # Each character a byte on the wire: "\xe9" alone is no UTF-8; the second is the UTF-8 of "été".
    odd, utf8 = "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"
    double.configure(users=USERS, login_cookies=[f"odd={odd}; Path=/", f"utf8={utf8}; Path=/"])
    for _ in range(2):  # the session keeps them, and the next login there succeeds as well
        login = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")
    held = login["session_cookies"]
    # As Python's http.client reads header bytes: each one the character of its value.
    assert (held["odd"]["Value"], held["utf8"]["Value"]) == (odd, utf8)
    r.pelkserver_request(str(double.ini), "ping", user="carol")
    reply = r.pelkserver_request(str(double.ini), "api/v3/whoami", auth_context=login, use_ssl_auth=False)
    assert {f"odd={odd}", f"utf8={utf8}"} <= set(_cookies_in(reply))


@pytest.mark.parametrize("path", ["", "/prefix", "/prefix/deeper/"])
def test_a_logout_forgets_every_cookie_of_its_servers_origin(r, server, tmp_path, path):
    # A server that leaves the cookie alone in its logout reply: the client must forget it.
    server.configure(users=USERS, logout_expires=False)
    server.set_modes(path_prefix=path.rstrip("/"))
    ini = tmp_path / "prefixed.ini"
    ini.write_text(f"[global]\npelk_server={server.url}{path}\nverify_cert={server.bundle}\n")
    try:
        r.pelkserver_login(str(ini), "bob", "Bob-pw-1")
        assert whoami(r, server, user="bob", use_ssl_auth=False)["user"] == "bob"
        assert r.pelkserver_logout(str(ini)) is True
        seen = whoami(r, server, user="bob", use_ssl_auth=False)
        assert seen["user"] is None and "Cookie" not in {name for name, _ in seen["headers"]}
    finally:
        server.set_modes(path_prefix="")
        r.pelkserver_logout(str(server.ini))


@pytest.mark.parametrize("origin, given, asked", [("http", "LOCALHOST", "localhost"), ("v6", "[::1]", "[0:0::1]")])
def test_a_password_kept_under_one_spelling_of_an_origin_answers_another(r, double, tmp_path, origin, given, asked):
    if not double.info[origin + "_port"]:
        pytest.skip("this machine has no ::1")
    reply = r.pelkserver_request(_origin_ini(double, tmp_path, origin, given), "api/v3/basic", user="bob",
                                 password="pw", use_ssl_auth=False)
    assert reply["http_status"] == 200
    reply = r.pelkserver_request(_origin_ini(double, tmp_path, origin, asked), "api/v3/basic", user="bob",
                                 use_ssl_auth=False)
    assert reply["http_status"] == 200


def test_a_token_got_under_one_spelling_of_an_origin_answers_another(r, double, tmp_path):
    token = r.pelkserver_login(_origin_ini(double, tmp_path, "https", "localhost"), "bob", "Bob-pw-1",
                               get_token=True)["token"]
    reply = r.pelkserver_request(_origin_ini(double, tmp_path, "https", "LOCALHOST"), "api/v3/whoami", user="bob",
                                 use_ssl_auth=False)
    headers = json.loads(reply["content"])["result"]["headers"]
    assert ("Authorization", "Bearer " + token) in [tuple(header) for header in headers]


def test_certificate_logins_at_once_open_the_key_with_their_own_password(r, double):
    # The key password of each login is kept under the certificate's path for later calls; each
    # login's handshake opens the key with the password it was given.
    info = double.info

    def login(password):
        def outcome():
            try:
                r.pelkserver_login(str(double.ini), "test client", login_method=6,
                                   cert=(info["client_cert"], info["client_key"], password))
                return "accepted"
            except Exception as error:  # noqa: BLE001 - the outcome is what is counted
                return str(error).split(":")[0]
        return outcome

    outcomes = _at_once([("right", login(info["password"])), ("wrong", login("not-the-password"))] * 2)
    assert outcomes == {"right": {"accepted": 80}, "wrong": {"Login failed": 80}}
    assert login(info["password"])() == "accepted"


def test_another_users_login_leaves_the_first_users_certificate_files(r, server):
    # Each user's files are named after it: a second login neither takes them away from the first
    # user's held auth_context nor mixes them up, in sequence or from threads.
    server.configure(users=USERS)
    ini = str(server.ini)
    try:
        logins = {user: r.pelkserver_login(ini, user, password) for user, password in USERS.items()}
        files = {user: [Path(login["client_certificate"]), Path(login["client_private_key"])]
                 for user, login in logins.items()}
        for user in [*USERS, *USERS]:
            assert whoami(r, server, auth_context=logins[user])["client_cn"] == user
        assert all(path.exists() for paths in files.values() for path in paths)

        seen = []

        def requests(user):
            for _ in range(10):
                seen.append((user, whoami(r, server, auth_context=logins[user])["client_cn"]))

        threads = [threading.Thread(target=requests, args=(user,)) for user in [*USERS, *USERS, *USERS]]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(seen) == 60 and all(user == cn for user, cn in seen)

        # A logout takes the files of the session's user (bob's, whose request came last), and
        # only those.
        assert whoami(r, server, auth_context=logins["bob"])["client_cn"] == "bob"
        assert r.pelkserver_logout(ini) is True
        assert not any(path.exists() for path in files["bob"])
        assert all(path.exists() for path in files["carol"])
        assert whoami(r, server, auth_context=logins["carol"])["client_cn"] == "carol"
    finally:
        r.pelkserver_logout(ini)


def _refused_login(r, double, kept):
    with pytest.raises(Exception, match="^Login failed: .*Bad credentials"):
        r.pelkserver_login(str(double.ini), "bob", "wrong")


def _logout_then_request_with_an_earlier_login(r, double, kept):
    # The earlier login's files are replaced or gone by now: a request presents the user's
    # current pair, or none, never half of one.
    r.pelkserver_logout(str(double.ini))
    assert whoami(r, double, auth_context=kept)["client_cn"] in ("bob", "")


# What two of four threads do after each of their logins, while the other two only log in.
BESIDE_LOGINS = {
    "nothing": None,
    "a logout": lambda r, double, kept: r.pelkserver_logout(str(double.ini)),
    "a refused login": _refused_login,
    "a logout and a request": _logout_then_request_with_an_earlier_login,
}


@pytest.mark.parametrize("beside", BESIDE_LOGINS)
def test_concurrent_logins_of_one_user_each_succeed_or_fail_on_their_own(r, double, beside):
    # A login of a user without a usable certificate asks for one and replaces the user's key and
    # certificate with the new pair: no login and no request may take one file of a new pair with
    # the other of an old one, or find them half gone, and nothing that runs beside them may break
    # the user's later logins.
    ini = str(double.ini)
    kept = r.pelkserver_login(ini, "bob", "Bob-pw-1")
    r.pelkserver_logout(ini)  # every thread's first login asks for a certificate
    other = BESIDE_LOGINS[beside]
    failures = []

    def rounds(with_other):
        for _ in range(5):
            for step in ([lambda: r.pelkserver_login(ini, "bob", "Bob-pw-1")] +
                         ([lambda: other(r, double, kept)] if with_other else [])):
                try:
                    step()
                except Exception as error:  # noqa: BLE001 - every failure is reported together
                    failures.append(repr(error))

    threads = [threading.Thread(target=rounds, args=(other is not None and index >= 2,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []

    for _ in range(3):
        later = r.pelkserver_login(ini, "bob", "Bob-pw-1")
        assert whoami(r, double, auth_context=later)["client_cn"] == "bob"


@pytest.mark.parametrize("member", range(3))
def test_a_nul_in_a_cert_member_is_refused_before_any_login(r, double, member):
    info = double.info
    cert = [info["client_cert"], info["client_key"], info["password"]]
    cert[member] += "\0x"
    before = len(double.state()["logins"])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        r.pelkserver_login(str(double.ini), "test client", cert=tuple(cert), login_method=6)
    assert len(double.state()["logins"]) == before


def test_refused_logins_say_why(r, double):
    with pytest.raises(Exception, match=r"^Login failed: .*Bad credentials") as raised:
        r.pelkserver_login(str(double.ini), "bob", "wrong")
    assert "<h1>" not in str(raised.value)
    with pytest.raises(Exception, match=r"^Login failed: .*Bad one-time code"):
        r.pelkserver_login(str(double.ini), "carol", "Carol-pw-1{654321}")


def _a_token_login(r, double):
    r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", get_token=True)


def _a_request_given_a_token(r, double):
    token = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", get_token=True)["token"]
    r.pelkserver_logout(str(double.ini))
    whoami(r, double, auth_context={"user": "bob"}, token=token)


# Earlier calls of bob that leave his session holding a token the double takes for bob.
STORING_A_TOKEN = {"a token login": _a_token_login, "a request given a token": _a_request_given_a_token}


@pytest.mark.parametrize("earlier", STORING_A_TOKEN)
@pytest.mark.parametrize("login_method", [0, 1])
def test_a_password_login_stands_on_its_own_password(r, double, earlier, login_method):
    # The double logs in by a valid bearer token whatever the password: a login that sent the
    # token, cookie or certificate an earlier call left would pass any password of bob's.
    STORING_A_TOKEN[earlier](r, double)
    with pytest.raises(Exception, match="^Login failed: .*Bad credentials"):
        r.pelkserver_login(str(double.ini), "bob", "wrong", login_method=login_method)
    # What went: at most its own password, answering the refusal.
    sent = double.last_request("/api/v3/login")
    own = "Basic " + base64.b64encode(b"bob:wrong").decode()
    assert [value for name, value in sent["headers"] if name.lower() in ("authorization", "cookie")] in ([], [own])
    assert sent["client_cn"] == ""
    # The right password still opens the session, whose later requests carry what it brought.
    result = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", login_method=login_method)
    assert whoami(r, double, auth_context=result)["user"] == "bob"


def test_a_login_returns_only_a_token_its_own_reply_carried(r, server):
    server.configure(users=USERS, issue_tokens=False)
    try:
        whoami(r, server, auth_context={"user": "bob"}, token="tok-of-another-call")
        result = r.pelkserver_login(str(server.ini), "bob", "Bob-pw-1", get_token=True)
        assert "token" not in result and "pelk_session" in result["session_cookies"]
    finally:
        r.pelkserver_logout(str(server.ini))


@pytest.mark.parametrize("stored, given, accepted", [
    (None, "Bob-pw-1", True),
    ("not-bobs", "Bob-pw-1", True),
    ("Bob-pw-1", "wrong", False),
], ids=["nothing stored", "a wrong one stored", "the right one stored"])
def test_a_login_challenged_with_basic_answers_with_its_own_password(r, server, stored, given, accepted):
    server.configure(users=USERS, basic_login=True)
    ini = str(server.ini)
    try:
        whoami(r, server, user="nobody")  # another user's call: bob's next call starts a session afresh
        if stored:  # kept in bob's session for his later calls that bring no password
            whoami(r, server, user="bob", password=stored)
        if accepted:
            assert r.pelkserver_login(ini, "bob", given)["user"] == "bob"
        else:
            with pytest.raises(Exception, match="^Login failed: .*Bad credentials"):
                r.pelkserver_login(ini, "bob", given)
    finally:
        r.pelkserver_logout(ini)


@pytest.mark.parametrize("other_users_call", [
    lambda r, server: whoami(r, server, user="carol"),
    lambda r, server: r.pelkserver_login(str(server.ini), "carol", "Carol-pw-1"),
], ids=["request", "login"])
def test_a_users_request_opens_its_default_key_after_another_users_call(r, server, other_users_call):
    # The other user's call replaces the shared session, and the key password bob's login kept
    # there with it; the module still knows the password of the key it made for bob.
    server.configure(users=USERS)
    try:
        r.pelkserver_login(str(server.ini), "bob", "Bob-pw-1")
        other_users_call(r, server)
        assert whoami(r, server, user="bob")["client_cn"] == "bob"
    finally:
        r.pelkserver_logout(str(server.ini))


def test_token_login_and_a_request_carrying_the_token(r, double):
    token = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", get_token=True)["token"]
    r.pelkserver_logout(str(double.ini))
    # No password: only the token, sent as bearer, lets the double accept this login.
    result = r.pelkserver_login(str(double.ini), "bob", login_token=token, login_method=5)
    assert double.state()["logins"][-1]["password"] is None and "session_cookies" in result
    seen = whoami(r, double, auth_context=result, token=token)
    assert ("Authorization", "Bearer " + token) in [tuple(h) for h in seen["headers"]]


def test_client_certificate_login_with_an_encrypted_key(r, double):
    info = double.info
    cert = (info["client_cert"], info["client_key"], info["password"])
    result = r.pelkserver_login(str(double.ini), "test client", cert=cert, login_method=6)
    assert result["client_certificate"] == info["client_cert"]
    assert result["client_private_key_password"] == info["password"]
    assert "client_csr" not in double.state()["logins"][-1]
    with pytest.raises(Exception, match="cert must hold"):
        r.pelkserver_login(str(double.ini), "test client", cert=(info["client_cert"],), login_method=6)


def test_openid_connect_login_through_the_browser(r, server, fake_browser):
    pki = Path(server.bundle).parent
    provider = Provider(pki / "server-chain.crt", pki / "server.key", server.bundle)
    try:
        browser_log = fake_browser(server.bundle)
        # The server gives the provider and the client; the ini file its trust and the redirect.
        server.configure(oidc={"params": {"issuer": provider.issuer, "client_id": "cid", "client_secret": "cs",
                                          "callback_timeout": 20},
                               "code": "c-1", "user": "bob"})
        with server.ini.open("a") as ini:
            ini.write(f"[openid]\nverify_cert={server.bundle}\nredirect_uri=http://127.0.0.1:{free_port()}/callback\n")
        result = r.pelkserver_login(str(server.ini), "", login_method=4)
        assert urlsplit(browser_log.read_text().splitlines()[0]).path == "/auth"
        login = server.state()["logins"][-1]
        assert login["user"] == "pelk_oidc_auth" and login["password"] == len("c-1") and "client_csr" not in login
        assert whoami(r, server, auth_context=result)["user"] == "bob"
        r.pelkserver_logout(str(server.ini))

        provider.set(state="forged")  # the redirect is not the answer to this login's request
        with pytest.raises(Exception, match="^Login failed: Unable to get OIDC access code from authorization server$"):
            r.pelkserver_login(str(server.ini), "", login_method=4)
        server.configure(users=USERS)
        with pytest.raises(Exception, match="^Login failed: .*OpenID Connect is not enabled"):
            r.pelkserver_login(str(server.ini), "", login_method=4)
    finally:
        r.pelkserver_logout(str(server.ini))
        provider.stop()


def test_request_methods_bodies_and_headers(r, double):
    assert whoami(r, double)["method"] == "GET"
    seen = whoami(r, double, data=b"abc\0def")
    assert seen["method"] == "POST" and seen["body"] == "abc"
    seen = whoami(r, double, additional_headers="X-One: 1\r\nCookie: planted=1\r\nX-Two: 2")
    headers = [tuple(h) for h in seen["headers"]]
    assert ("X-One", "1") in headers and ("X-Two", "2") in headers
    assert not any("planted" in value for name, value in headers if name.lower() == "cookie")
    assert r.pelkserver_request(str(double.ini), "api/v3/whoami", method="PUT", data=b"x")["http_status"] == 401

    for bad in ["X-One: 1\r\nGET /other HTTP/1.1", "X-One: 1\rX-Two: 2", "no colon"]:
        with pytest.raises(Exception, match="additional_headers"):
            r.pelkserver_request(str(double.ini), "api/v3/whoami", additional_headers=bad)
    with pytest.raises(TypeError):
        r.pelkserver_request(str(double.ini), "api/v3/whoami", additional_headers=None)
    with pytest.raises(Exception, match="line breaks"):
        r.pelkserver_request(str(double.ini), "api/v3/whoami", auth_context={"user": "bob"}, token="t\r\nX: 1")


def test_paths_and_locations_with_blanks_go_out_encoded(r, double):
    def echoed(path):
        reply = r.pelkserver_request(str(double.ini), path)
        assert reply["http_status"] == 200, reply
        return json.loads(reply["content"])["result"]["path"]

    # The double's own "not found": the request line reached it whole.
    assert r.pelkserver_request(str(double.ini), "api/v3/a b")["http_status"] == 404
    assert echoed("api/v3/echo?note=a b \u00e9") == "/api/v3/echo?note=a%20b%20%C3%A9"
    assert echoed("api/v3/redirect?location=" + quote("/api/v3/echo?file=My Package.bin")) == \
        "/api/v3/echo?file=My%20Package.bin"


@pytest.mark.parametrize("suffix", ["\r\nX-Planted: 1", "\n", "\0"], ids=["CRLF", "LF", "NUL"])
def test_a_login_token_that_would_break_its_header_is_refused_and_not_kept(r, server, suffix):
    server.configure(users=USERS, token_suffix=suffix)
    try:
        with pytest.raises(Exception, match="^Login failed: Invalid result.token in the login reply"):
            r.pelkserver_login(str(server.ini), "bob", "Bob-pw-1", get_token=True)
        # Nothing of it is kept: a request of the user still goes out.
        assert r.pelkserver_request(str(server.ini), "api/v3/whoami", user="bob")["http_status"] == 200
    finally:
        r.pelkserver_logout(str(server.ini))


@pytest.mark.parametrize("login", [{"login_token": "tok\r\nX-Planted: 1"}, {"login_token": "tok\n"},
                                   {"password": "tok\r\nX-Planted: 1"}], ids=["CRLF", "LF", "password as token"])
def test_a_login_token_with_a_line_break_is_refused_at_the_login(r, double, login):
    with pytest.raises(Exception, match="line breaks"):
        r.pelkserver_login(str(double.ini), "bob", login_method=5, **login)
    # Not kept: the user's later requests still reach the server.
    assert r.pelkserver_request(str(double.ini), "api/v3/whoami", user="bob")["http_status"] == 200


@pytest.mark.parametrize("config, expected", [
    ({"acls": {}}, {}),
    ({"login_acls": False}, {"admin": False, "edit_base_package": ["app-*"]}),
    ({"login_acls": False, "acls_reply": "fail"}, {}),
    ({"login_acls": False, "acls_reply": "null"}, {}),
    ({"login_acls": False, "acls_reply": "text"}, {}),
], ids=["empty", "asked after", "refused", "no result", "not json"])
def test_access_rights_are_always_a_dict(r, server, config, expected):
    server.configure(users=USERS, **config)
    try:
        assert r.pelkserver_login(str(server.ini), "bob", "Bob-pw-1", get_acls=True)["user_acls"] == expected
    finally:
        r.pelkserver_logout(str(server.ini))


def test_an_auth_context_object_reads_missing_attributes_as_empty(r, double, capfd):
    import types
    token = r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1", get_token=True)["token"]
    capfd.readouterr()
    # Without the certificate's attributes (use_ssl_auth off: the key password is one of them).
    context = types.SimpleNamespace(user="bob", token=token)
    assert whoami(r, double, auth_context=context, use_ssl_auth=False)["user"] == "bob"
    assert whoami(r, double, auth_context=object())["method"] == "GET"
    assert "AttributeError" not in capfd.readouterr().err


def test_a_server_outside_the_ca_is_a_client_error(r, double, tmp_path):
    other = make_pki(tmp_path / "other")
    double.write_ini(other.root)
    reply = r.pelkserver_request(str(double.ini), "api/v3/whoami")
    assert reply["http_status"] == 400 and reply["content"].startswith("Http client error: ")
    with pytest.raises(Exception, match="^Login failed"):
        r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1")


def test_a_ticking_thread_runs_while_login_and_request_wait(r, double):
    double.configure(users=USERS, delay=1.0)
    ticks = []
    running = threading.Event()

    def tick():
        running.set()
        while len(ticks) < 1000 and not stop_ticking.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    for call in (lambda: r.pelkserver_login(str(double.ini), "bob", "Bob-pw-1"),
                 lambda: r.pelkserver_request(str(double.ini), "api/v3/whoami")):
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


@pytest.mark.parametrize("user_info", ["", "u:UrlSecret-1@"])
def test_a_debug_log_of_a_login_holds_no_secret(fresh, double, user_info):
    if user_info:  # credentials in the server URL are no more shown than any other secret
        double.ini.write_text(f"[global]\npelk_server=https://{user_info}127.0.0.1:{double.info['https_port']}\n"
                              f"verify_cert={double.bundle}\n")
    log = fresh.log_file()
    before = log.stat().st_size if log.exists() else 0
    result = fresh.run(f"""
        import json, rizazovuraze as r
        result = r.pelkserver_login({str(double.ini)!r}, "bob", "Bob-pw-1", get_token=True)
        reply = r.pelkserver_request({str(double.ini)!r}, "api/v3/whoami", auth_context=result)
        r.pelkserver_logout({str(double.ini)!r})
        print(json.dumps([result["token"], result["client_private_key_password"]]))
        """, "--loglevel=debug")
    *logged, secrets = result.stdout.strip().splitlines()
    token, key_password = json.loads(secrets)
    text = "\n".join(logged) + result.stderr + (log.read_bytes()[before:].decode(errors="replace") if log.exists() else "")
    assert f"Login server:https://127.0.0.1:{double.info['https_port']} " in text
    state = double.state()
    assert token in state["tokens"]
    for secret in [*state["sessions"], token, key_password, "Bob-pw-1", "UrlSecret-1", "//u:"]:
        assert secret not in text


@pytest.mark.parametrize("with_ticket", [True, False], ids=["ticket cache", "password"])
def test_kerberos_logins(fresh, server, tmp_path, with_ticket):
    info = server.info
    env = {"KRB5_CONFIG": info["krb5_config"], "KRB5CCNAME": f"FILE:{tmp_path}/ccache"}
    principal = f"{info['user']}@{info['realm']}"
    server.configure(host="localhost", kerberos=True)
    if with_ticket:
        subprocess.run(["kinit", principal], input=info["user_password"] + "\n", text=True,
                       env=dict(os.environ, **env), check=True, capture_output=True)
        call = f"r.pelkserver_login({str(server.ini)!r}, {principal!r}, login_method=2)"
    else:
        call = f"r.pelkserver_login({str(server.ini)!r}, {principal!r}, {info['user_password']!r})"
    result = fresh.run(f"""
        import json, rizazovuraze as r
        print(json.dumps({call}))
        """, env=env)
    assert json.loads(result.stdout.strip().splitlines()[-1])["user"] == principal
    login = server.state()["logins"][-1]
    assert login["password"] == (None if with_ticket else len(info["user_password"]))


def test_kerberos_logins_of_one_user_at_once_use_their_own_password(fresh, server, tmp_path):
    # Without a ticket, two threads log in with the right password and two with a wrong one: each
    # login answers the Negotiate challenge with its own password, and none takes away another's.
    info = server.info
    env = {"KRB5_CONFIG": info["krb5_config"], "KRB5CCNAME": f"FILE:{tmp_path}/ccache"}
    server.configure(host="localhost", kerberos=True)
    result = fresh.run(f"""
        import collections, json, threading, rizazovuraze as r
        outcomes = collections.defaultdict(collections.Counter)

        def logins(label, password):
            for _ in range(40):
                try:
                    r.pelkserver_login({str(server.ini)!r}, {info['user'] + '@' + info['realm']!r}, password)
                    outcomes[label]["accepted"] += 1
                except Exception as error:
                    outcomes[label][str(error)] += 1

        threads = [threading.Thread(target=logins, args=pair)
                   for pair in [("right", {info['user_password']!r}), ("wrong", "not-the-password")] * 2]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(json.dumps(outcomes))
        """, env=env)
    assert json.loads(result.stdout.strip().splitlines()[-1]) == {"right": {"accepted": 80},
                                                                  "wrong": {"Login failed: ": 80}}


def test_a_ticket_login_given_a_password_never_answers_with_a_stored_one(fresh, server, tmp_path):
    # No ticket; bob's right password is kept in the session by a request. A ticket login given a
    # wrong password is refused; one given none answers with the kept one.
    info = server.info
    env = {"KRB5_CONFIG": info["krb5_config"], "KRB5CCNAME": f"FILE:{tmp_path}/ccache"}
    principal = f"{info['user']}@{info['realm']}"
    server.configure(host="localhost", kerberos=True)
    result = fresh.run(f"""
        import json, rizazovuraze as r
        ini = {str(server.ini)!r}
        r.pelkserver_request(ini, "api/v3/whoami", user={principal!r}, password={info['user_password']!r})
        outcomes = []
        for password in ["not-the-password", None]:
            try:
                outcomes.append(r.pelkserver_login(ini, {principal!r}, password, login_method=2)["user"])
            except Exception as error:
                outcomes.append(str(error))
        print(json.dumps(outcomes))
        """, env=env)
    assert json.loads(result.stdout.strip().splitlines()[-1]) == ["Login failed: ", principal]


def _plain_server_ini(folder, port, timeout=2000):
    ini = folder / "trickled.ini"
    ini.write_text(f"[global]\npelk_server=http://127.0.0.1:{port}\ntimeout={timeout}\n")
    return str(ini)


def _login_failure(r, ini):
    with pytest.raises(Exception, match="^Login failed: ") as raised:
        r.pelkserver_login(ini, "bob", "Bob-pw-1")
    return raised.type


@pytest.mark.parametrize("call, outcome", [
    (lambda r, ini: r.pelkserver_request(ini, "api/v3/whoami")["http_status"], 408),
    (lambda r, ini: r.pelkserver_request(ini, "api/v3/whoami", data=b'{"a": 1}')["http_status"], 408),
    (_login_failure, Exception),
], ids=["GET", "POST", "login"])
def test_a_trickled_reply_ends_at_the_time_out_as_a_whole(r, tmp_path, call, outcome):
    # A gigabyte announced, a byte every half second: each read comes within the time-out.
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n"
    double = ScriptedHttp([[head, False, 0, 0.5]], tmp_path / "log")
    try:
        started = time.monotonic()
        assert call(r, _plain_server_ini(tmp_path, double.port)) == outcome
        assert time.monotonic() - started < 10 * SANITIZER_SLOWDOWN  # before: until the double gave up, 30 s on
    finally:
        double.stop()


def test_a_slow_but_steady_reply_longer_than_the_time_out_comes_whole(r, tmp_path):
    # 120 KB at 40 KB a second, ten times the floor rate: three seconds against a 2 s time-out.
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 120000\r\n\r\n"
    double = ScriptedHttp([[head, False, 0, 0.05, 2048]], tmp_path / "log")
    try:
        reply = r.pelkserver_request(_plain_server_ini(tmp_path, double.port), "api/v3/whoami")
        assert (reply["http_status"], reply["content"]) == (200, "x" * 120000)
    finally:
        double.stop()


JSON_OK = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


def _incompressible(size):
    """Text the request's gzip cannot shrink much: a body this size still takes its time on the link."""
    return base64.b64encode(os.urandom(size * 3 // 4)).decode()


@pytest.fixture
def tinyproxy(tmp_path):
    from peers.tinyproxy import Tinyproxy
    proxy = Tinyproxy(tmp_path / "tinyproxy")
    yield proxy
    proxy.stop()


@pytest.mark.parametrize("proxied", [False, True], ids=["direct", "through a proxy"])
def test_a_steady_upload_longer_than_the_time_out_goes_whole(r, tmp_path, request, proxied):
    # About 600 KB on the wire at 64 KiB/s, sixteen times the floor rate: some nine seconds, longer
    # than the time-out, nearly all of it with the body in the send buffer after the last write,
    # where nothing moves that libcurl sees. The double answers once it has the whole body.
    double = ScriptedHttp([[JSON_OK, False]], tmp_path / "log")
    link = SlowLink(double.port, 64 << 10)
    try:
        ini = _plain_server_ini(tmp_path, link.port, timeout=PACED_PEER_TIMEOUT_MS)
        if proxied:
            proxy = request.getfixturevalue("tinyproxy")
            with open(ini, "a") as settings:
                settings.write(f"http_proxy={proxy.url}\nuse_http_proxy_for_server=1\n")
        reply = r.pelkserver_request(ini, "api/v3/upload", data=_incompressible(800_000))
        assert (reply["http_status"], reply["content"]) == (200, "{}")
        assert not proxied or proxy.connects() > 0
    finally:
        link.stop()
        double.stop()


def test_the_retry_after_a_401_has_the_time_its_first_try_earned(r, tmp_path):
    # At 16 KiB/s, each try takes one and a half time-outs (gzip leaves three quarters of the body):
    # the retry starts after the time-out.
    size = (16 << 10) * PACED_PEER_TIMEOUT_MS * 2 // 1000
    challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"
    double = ScriptedHttp([[challenge, False], [JSON_OK, False]], tmp_path / "log")
    link = SlowLink(double.port, 16 << 10)
    try:
        ini = _plain_server_ini(tmp_path, link.port, timeout=PACED_PEER_TIMEOUT_MS)
        reply = r.pelkserver_request(ini, "api/v3/upload", data=_incompressible(size), user="bob", password="pw")
        assert (reply["http_status"], reply["content"]) == (200, "{}")  # before: 408, the retry never sent
    finally:
        link.stop()
        double.stop()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_login_to_a_server_that_never_answers_says_why_within_its_time_out(r, tmp_path, scheme):
    # The server takes the connection and is silent. Over https, with no CA file named, the
    # server's chain is fetched first: that wait is bounded by the login's time-out too.
    double = ScriptedHttp([[None, False]], tmp_path / "log")
    ini = tmp_path / "silent.ini"
    ini.write_text(f"[global]\npelk_server={scheme}://127.0.0.1:{double.port}\ntimeout=1000\n")
    try:
        started = time.monotonic()
        with pytest.raises(Exception, match="^Login failed: Http client error: .+"):
            r.pelkserver_login(str(ini), "bob", "Bob-pw-1")
        assert time.monotonic() - started < 7 * SANITIZER_SLOWDOWN  # before: over 10 s for https
    finally:
        double.stop()
