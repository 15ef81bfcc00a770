"""The agent local-service functions against a loopback double of the service, over HTTPS with
<public>/localservice.crt and over plain HTTP. The double runs in this process: it can answer only
because the functions release the interpreter lock while they wait on it."""
import contextlib
import json
import os
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402
from peers.local_service import LocalService  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402
from peers.slow_link import SlowLink  # noqa: E402
from conftest import PACED_PEER_TIMEOUT_MS, SANITIZER_SLOWDOWN  # noqa: E402

# A service that announces a gigabyte and sends a byte every half second: every read comes within
# the time-out, the reply would take years.
TRICKLE = [["HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n", False, 0, 0.5]]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(params=["https", "http"])
def service(request, r, pki, tmp_path):
    public = tmp_path / "public"
    public.mkdir()
    tls = request.param == "https"
    if tls:
        (public / "localservice.crt").write_bytes(pki.bundle.read_bytes())
    tokens = tmp_path / "tokens"
    tokens.mkdir()
    double = LocalService(tokens, pki.server_chain if tls else None, pki.dir / "server.key" if tls else None)
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelkservice_port={double.port}\npelkservice_timeout=10\n"
                   f"disable_tls={0 if tls else 1}\npublic_dir={public}\n")
    saved = r.get_pelk_configfilename()
    r.set_pelk_configfilename(str(ini))
    double.public = public
    yield double
    double.shutdown()
    if saved and os.path.exists(saved):
        r.set_pelk_configfilename(saved)


@pytest.mark.parametrize("mode", ["file", "inline"])
def test_login_and_request_with_either_token_form(r, service, mode):
    service.mode = mode
    assert r.pelk_local_login("bob", "pw") == {"token": "tok-bob", "groups": ["g1", "g2"]}
    assert all(not os.path.exists(p) for p in service.written)  # the token file is taken away
    # Basic credentials go with the first request, not after a challenge.
    method, path, headers, body = service.journal[0]
    assert (method, path, headers["Authorization"]) == ("POST", "/login", "Basic Ym9iOnB3")
    assert headers["Content-Type"] == "application/json" and len(__import__("json").loads(body)["secret"]) == 64
    # With a user and no token the function logs in first, then sends the action with both.
    assert r.pelk_local_json_get("status", user="bob", password="pw") == {"ok": True, "auth": "Bearer tok-bob"}
    # With neither, it asks for the process user's token.
    assert r.pelk_local_json_get("status")["auth"].startswith("Bearer tok-")
    assert service.journal[-2][1] == "/localtoken"


def test_request_bodies_and_reply_kinds(r, service):
    assert r.pelk_local_json_get("echo", authtoken="tok-x", data='{"a": [1]}') == {"a": [1]}
    assert service.journal[-1][1] == "/echo" and service.journal[-1][2]["Authorization"] == "Bearer tok-x"
    assert r.pelk_local_json_get("text", authtoken="tok-x") == "plain words"
    # Only "application/json" exactly counts as JSON.
    assert r.pelk_local_json_get("charset", authtoken="tok-x") == '{"ok": true}'


def test_error_statuses_and_missing_tokens(r, service, tmp_path):
    with pytest.raises(Exception, match="^Client ") as raised:
        r.pelk_local_login("bob", "wrong")
    service.status = 403
    with pytest.raises(Exception, match="^Client "):
        r.pelk_local_login("bob", "pw")
    service.status = 500
    with pytest.raises(Exception, match="^Server "):
        r.pelk_local_json_get("status", authtoken="tok-x")
    # The process-user token exchange fails quietly: the action then goes without a token.
    with pytest.raises(Exception, match="^Server "):
        r.pelk_local_json_get("status")
    service.status = 200
    service.token_path = tmp_path / "missing"
    with pytest.raises(Exception, match="^Invalid service response for GetLocalServiceToken, no token.$"):
        r.pelk_local_login("bob", "pw")
    with pytest.raises(Exception, match="^Client "):
        r.pelk_local_json_get("status")  # no token, so the double refuses the action
    service.token_path = None
    service.mode = "text"
    assert r.pelk_local_login("bob", "pw") == {"token": "", "groups": []}
    assert isinstance(raised.value, Exception)


def test_a_named_file_is_deleted_only_once_it_decrypted(r, service, tmp_path):
    # The service's own file that does not decrypt under this exchange's secret stays.
    service.mode = "garbage"
    with pytest.raises(Exception):
        r.pelk_local_login("bob", "pw")
    assert service.written and os.path.exists(service.written[0])
    # A file of the service's choosing, not a token: neither the login nor the quiet exchange of
    # pelk_local_json_get deletes it.
    service.mode = "file"
    precious = tmp_path / "precious"
    precious.write_bytes(b"x" * 47)
    service.token_path = precious
    with pytest.raises(Exception):
        r.pelk_local_login("bob", "pw")
    with pytest.raises(Exception, match="^Client "):
        r.pelk_local_json_get("status")
    assert precious.read_bytes() == b"x" * 47
    # A token that would break the bearer header is refused; its file is kept too.
    service.token_path = None
    service.token_suffix = "\r\nX-Planted: 1"
    with pytest.raises(Exception, match="line break"):
        r.pelk_local_login("bob", "pw")
    assert os.path.exists(service.written[-1])


def test_a_reply_past_the_bound_is_refused(r, service):
    if service.public.joinpath("localservice.crt").exists():
        pytest.skip("the bound is the transfer's, whatever the transport: plain HTTP is quicker")
    assert r.pelk_local_json_get("huge/1000", authtoken="tok-x") == "x" * 1000
    with pytest.raises(Exception, match="larger than 268435456 bytes"):
        r.pelk_local_json_get(f"huge/{(256 << 20) + 1}", authtoken="tok-x")


def test_a_named_file_that_is_a_link_or_not_ours_is_neither_read_nor_deleted(r, service, tmp_path):
    target = tmp_path / "precious"
    target.write_bytes(b"x" * 48)
    link = tmp_path / "link"
    link.symlink_to(target)
    paths = [link, tmp_path]
    if os.geteuid() == 0:
        foreign = tmp_path / "foreign"
        foreign.write_bytes(b"y" * 48)
        os.chown(foreign, 65534, 65534)
        paths.append(foreign)
    for path in paths:
        service.token_path = path
        with pytest.raises(Exception, match="no token"):
            r.pelk_local_login("bob", "pw")
        assert path.exists()
    assert link.is_symlink() and target.read_bytes() == b"x" * 48


def test_tls_needs_the_service_certificate(r, service):
    if service.public.joinpath("localservice.crt").exists():
        service.public.joinpath("localservice.crt").unlink()
        with pytest.raises(Exception, match="^Missing local service certificate .*localservice.crt$"):
            r.pelk_local_login("bob", "pw")


def test_argument_errors_quote_the_signature(r):
    with pytest.raises(TypeError, match="pelk_local_login"):
        r.pelk_local_login()
    assert r.pelk_local_json_get.__doc__.startswith("pelk_local_json_get(action:str, authtoken=', user='")


def test_requests_read_whole_settings_while_another_thread_reloads_them(r, service):
    # Every reload gives the same settings: a request that fails saw them half-way (the default
    # port, TLS or public folder), which it may only if it reads them while they are rewritten.
    ini = r.get_pelk_configfilename()
    failures, done = [], threading.Event()

    def ask():
        while not done.is_set():
            try:
                r.pelk_local_json_get("status", authtoken="tok-x")
            except Exception as error:
                failures.append(str(error))

    askers = [threading.Thread(target=ask) for _ in range(6)]
    for thread in askers:
        thread.start()
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        r.set_pelk_configfilename(ini)
    done.set()
    for thread in askers:
        thread.join()
    assert failures == []


def test_a_silent_service_holds_a_request_with_a_body_no_longer_than_its_time_out(r, tmp_path):
    # The login posts a body; libcurl's low-speed window counted it as speed for seconds more.
    double = ScriptedHttp([[None, False]], tmp_path / "log")
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelkservice_port={double.port}\ndisable_tls=1\n")
    saved = r.get_pelk_configfilename()
    r.set_pelk_configfilename(str(ini))
    try:
        started = time.monotonic()
        with pytest.raises(Exception, match="nothing came within 1000 ms"):
            r.pelk_local_login("bob", "pw", 1000)
        assert time.monotonic() - started < 4  # before: about 7 s
    finally:
        double.stop()
        if saved and os.path.exists(saved):
            r.set_pelk_configfilename(saved)


@pytest.fixture
def use_service(r, tmp_path):
    """Points the settings at a plain-HTTP service on the port given; the settings come back after."""
    saved = r.get_pelk_configfilename()
    ini = tmp_path / "pelk-get.ini"

    def use(port):
        ini.write_text(f"[global]\npelkservice_port={port}\ndisable_tls=1\n")
        r.set_pelk_configfilename(str(ini))
    yield use
    if saved and os.path.exists(saved):
        r.set_pelk_configfilename(saved)


@pytest.mark.parametrize("call", [lambda r: r.pelk_local_login("bob", "pw", 2000),
                                  lambda r: r.pelk_local_json_get("status", authtoken="tok-x", timeoutms=2000)],
                         ids=["login", "json_get"])
def test_a_trickled_reply_ends_at_the_time_out_as_a_whole(r, tmp_path, use_service, call):
    double = ScriptedHttp(TRICKLE, tmp_path / "log")
    try:
        use_service(double.port)
        started = time.monotonic()
        with pytest.raises(Exception, match="not complete within"):
            call(r)
        assert time.monotonic() - started < 10 * SANITIZER_SLOWDOWN  # before: until the double gave up, 30 s on
    finally:
        double.stop()


@contextlib.contextmanager
def login_held_by_another_thread(r, service, use_service, timeout_ms):
    """Another thread's login to `service`, under way once its connection is there; it fails as the
    service stops on the way out, which closes its connection."""
    use_service(service.port)
    outcome = []
    first = threading.Thread(target=lambda: outcome.append(pytest.raises(Exception, r.pelk_local_login,
                                                                         "bob", "pw", timeout_ms)))
    first.start()
    try:
        while service.connections() == 0 and first.is_alive():
            time.sleep(0.05)
        yield first
    finally:
        service.stop()
        first.join()
    assert len(outcome) == 1


def test_a_login_held_by_one_service_does_not_hold_a_login_to_another(r, tmp_path, use_service):
    silent = ScriptedHttp([[None, False]], tmp_path / "silent.log")
    try:
        with login_held_by_another_thread(r, ScriptedHttp(TRICKLE, tmp_path / "held.log"), use_service,
                                          60000) as first:
            # The settings now name the other service; the first login keeps the ones it started with.
            use_service(silent.port)
            with pytest.raises(Exception, match="nothing came within 1000 ms"):
                r.pelk_local_login("bob", "pw", 1000)
            assert first.is_alive()  # before: the second login waited for the first one to end
    finally:
        silent.stop()


@pytest.mark.parametrize("call", [lambda r: r.pelk_local_login("bob", "pw", 1000),
                                  lambda r: r.pelk_local_json_get("status", user="bob", password="pw", timeoutms=1000)],
                         ids=["login", "json_get"])
def test_a_call_waits_for_another_threads_exchange_no_longer_than_its_own_time_out(r, tmp_path, use_service, call):
    # The first login's exchange holds the service's token lock while the service stays silent for
    # thirty times the second call's time-out.
    with login_held_by_another_thread(r, ScriptedHttp([[None, False]], tmp_path / "log"), use_service,
                                      30000) as first:
        with pytest.raises(Exception, match="^Another thread's token exchange with the local service did not end "
                                            "within 1000 ms$"):
            call(r)
        assert first.is_alive()  # before: the call waited for the whole stall, then its own time-out


def test_a_steady_upload_longer_than_the_time_out_goes_whole(r, tmp_path, use_service):
    # 600 KB at 64 KiB/s, sixteen times the floor rate: about nine seconds, longer than the time-out,
    # nearly all of it with the body in the send buffer after the last write, where nothing moves
    # that libcurl sees. The double answers once it has read the whole body.
    double = ScriptedHttp([["HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                            False]], tmp_path / "log")
    link = SlowLink(double.port, 64 << 10)
    try:
        use_service(link.port)
        body = json.dumps({"pad": "x" * 600_000})
        assert r.pelk_local_json_get("echo", authtoken="tok-x", data=body, timeoutms=PACED_PEER_TIMEOUT_MS) == {}
    finally:
        link.stop()
        double.stop()
