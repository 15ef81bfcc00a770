"""Downloads and server CA bundles against real servers on loopback: nginx (TLS, client
certificates, Range, Last-Modified, rate limit), tinyproxy, and a Python HTTP handler."""
import datetime
import hashlib
import os
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import CLIENT_KEY_PASSWORD, make_pki, make_self_signed  # noqa: E402
from peers.http_handler import PythonHttpServer  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402
from peers.slow_link import SlowLink  # noqa: E402
from peers.tinyproxy import Tinyproxy, refusing_proxy_url  # noqa: E402
from conftest import PACED_PEER_TIMEOUT_MS  # noqa: E402

LAST_MODIFIED = 1_600_000_000


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, pki):
    server = start_nginx(tmp_path_factory.mktemp("nginx"), pki, rate="2m")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    server = Tinyproxy(tmp_path_factory.mktemp("tinyproxy"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def handler():
    server = PythonHttpServer()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def system_bundle(base_dir, pki):
    """The test CA bundle as the system bundle of the base directory (the certifi location)."""
    path = base_dir / "lib/python3.11/site-packages/certifi/cacert.pem"
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(pki.bundle, path)
    yield path
    shutil.rmtree(base_dir / "lib/python3.11")


def publish(nginx, name, size):
    data = os.urandom(size)
    path = nginx.root / name
    path.write_bytes(data)
    os.utime(path, (LAST_MODIFIED, LAST_MODIFIED))
    return data


def test_download_verified_with_date_and_stats(r, nginx, pki, tmp_path):
    data = publish(nginx, "pkg.bin", 3 * 1024 * 1024 + 17)
    stats = []
    result = r.pelkwget(nginx.url("pkg.bin"), str(tmp_path), verify_cert=str(pki.root),
                        hashhexa=hashlib.sha256(data).hexdigest(), stats=stats)
    assert result == str(tmp_path / "pkg.bin")
    assert hashlib.sha256(Path(result).read_bytes()).digest() == hashlib.sha256(data).digest()
    assert os.stat(result).st_mtime == LAST_MODIFIED
    assert not Path(result + ".part").exists()
    assert list(stats[0]) == ["source", "url", "size", "total_time"]
    assert stats[0]["source"] == "Direct" and stats[0]["size"] == len(data)
    assert stats[0]["url"] == nginx.url("pkg.bin")


@pytest.mark.parametrize("algorithm", ["md5", "sha1"])
def test_hash_kind_follows_its_length(r, nginx, pki, tmp_path, algorithm):
    data = publish(nginx, f"h-{algorithm}.bin", 5000)
    digest = hashlib.new(algorithm, data).hexdigest().upper()
    assert r.pelkwget(nginx.url(f"h-{algorithm}.bin"), str(tmp_path / "f"), verify_cert=str(pki.root),
                      hashhexa=digest) == str(tmp_path / "f")


def test_unknown_hash_length_and_wrong_hash_leave_nothing(r, nginx, pki, tmp_path):
    publish(nginx, "bad.bin", 70000)
    target = tmp_path / "bad.bin"
    with pytest.raises(Exception) as error:
        r.pelkwget(nginx.url("bad.bin"), str(target), verify_cert=str(pki.root), hashhexa="a" * 63)
    assert str(error.value) == f"Unknown hexa hash {'a' * 63}. Neither md5, sha1 or sha256"
    with pytest.raises(Exception, match="hash failure"):
        r.pelkwget(nginx.url("bad.bin"), str(target), verify_cert=str(pki.root), hashhexa="0" * 64)
    assert list(tmp_path.iterdir()) == []


def test_cut_download_resumes_with_a_range_request(r, nginx, pki, handler, tmp_path):
    data = publish(nginx, "resume.bin", 400_000)
    handler.server.cut_data = data
    target = tmp_path / "resume.bin"
    digest = hashlib.sha256(data).hexdigest()
    with pytest.raises(Exception):
        r.pelkwget(handler.url("cut"), str(target), hashhexa=digest)
    assert Path(str(target) + ".part").stat().st_size == len(data) // 2
    seen = []
    assert r.pelkwget(nginx.url("resume.bin"), str(target), verify_cert=str(pki.root), hashhexa=digest,
                      progress_callback=lambda received, total, *_: seen.append((received, total))) == str(target)
    assert target.read_bytes() == data
    # Progress counts the whole file, the bytes kept from the cut transfer included.
    assert all(len(data) // 2 <= received <= total == len(data) for received, total in seen)
    assert seen[-1] == (len(data), len(data))
    assert f"GET /resume.bin 206 range=bytes={len(data) // 2}-" in nginx.access_log()


def test_the_server_that_cut_the_download_serves_the_rest(r, handler, tmp_path):
    data = os.urandom(300_000)
    handler.server.cut_data = data
    target = tmp_path / "again.bin"
    digest = hashlib.md5(data).hexdigest()
    with pytest.raises(Exception):
        r.pelkwget(handler.url("cut"), str(target), hashhexa=digest)
    assert r.pelkwget(handler.url("cut"), str(target), hashhexa=digest) == str(target)
    assert target.read_bytes() == data
    assert handler.requests[-1][2].get("Range") == f"bytes={len(data) // 2}-"


def test_without_hash_a_cut_download_leaves_no_part(r, handler, tmp_path):
    handler.server.cut_data = os.urandom(100_000)
    with pytest.raises(Exception):
        r.pelkwget(handler.url("cut"), str(tmp_path / "x.bin"))
    assert list(tmp_path.iterdir()) == []


def test_progress_callable(r, nginx, pki, tmp_path):
    publish(nginx, "progress.bin", 2 * 1024 * 1024)
    seen = []
    r.pelkwget(nginx.url("slow/progress.bin"), str(tmp_path / "a"), verify_cert=str(pki.root),
               progress_callback=lambda received, total, speed, url: seen.append((received, total, url)) or False)
    assert len(seen) >= 3
    assert [s[0] for s in seen] == sorted(s[0] for s in seen)
    assert seen[-1][:2] == (2 * 1024 * 1024, 2 * 1024 * 1024)

    def failing(*args):
        raise ValueError("stop it now")

    with pytest.raises(Exception, match="stop it now"):
        r.pelkwget(nginx.url("slow/progress.bin"), str(tmp_path / "b"), verify_cert=str(pki.root),
                   progress_callback=failing)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]
    # What the callable returns never stops the download.
    for result in (False, True, "cancel"):
        target = tmp_path / f"kept-{result}"
        assert r.pelkwget(nginx.url("progress.bin"), str(target), verify_cert=str(pki.root),
                          progress_callback=lambda *args, result=result: result) == str(target)
        assert target.stat().st_size == 2 * 1024 * 1024


def test_audit_callback(r, nginx, pki, tmp_path, capfd):
    publish(nginx, "audit.bin", 1000)
    calls = []

    def first(*values):
        calls.append(("first",) + values)

    def raising(*values):
        calls.append(("raising",) + values)
        raise RuntimeError("audit hook failed")

    try:
        r.set_wget_audit_callback(first)
        r.set_wget_audit_callback(first)
        before = int(time.time())
        r.pelkwget(nginx.url("audit.bin"), str(tmp_path / "1"), verify_cert=str(pki.root))
        assert len(calls) == 1
        kind, source_type, source, url, total, start, end = calls[0]
        assert (source_type, source, url, total) == ("Default", "127.0.0.1", nginx.url("audit.bin"), 1000)
        assert before <= start <= end <= int(time.time())

        r.set_wget_audit_callback(raising)
        r.pelkwget(nginx.url("audit.bin"), str(tmp_path / "2"), verify_cert=str(pki.root))
        assert "audit hook failed" in capfd.readouterr().err
        assert calls[-1][0] == "raising"
        r.set_wget_audit_callback(first)
        digest = hashlib.sha256((nginx.root / "audit.bin").read_bytes()).hexdigest()
        r.pelkwget(nginx.url("audit.bin"), str(tmp_path / "1"), verify_cert=str(pki.root), hashhexa=digest)
        assert calls[-1][0] == "first" and calls[-1][4] == 0  # already there: nothing transferred
    finally:
        r.set_wget_audit_callback(None)
    count = len(calls)
    r.pelkwget(nginx.url("audit.bin"), str(tmp_path / "3"), verify_cert=str(pki.root))
    assert len(calls) == count


def test_a_client_key_opens_with_the_password_of_its_own_call(r, nginx, pki, tmp_path):
    data = publish(nginx, "client.bin", 4096)
    url = nginx.url("client.bin", port=nginx.client_port)
    outcomes = {}

    # Calls with the right password, a wrong one and none run side by side: each key is opened
    # with its own call's password only, never with another's.
    def download(name, *password):
        try:
            target = tmp_path / name
            r.pelkwget(url, str(target), verify_cert=str(pki.root),
                       cert=[str(pki.client_cert), str(pki.client_key), *password])
            outcomes[name] = target.read_bytes() == data
        except Exception as error:  # told below
            outcomes[name] = str(error)

    passwords = {"right": (CLIENT_KEY_PASSWORD,), "wrong": ("not the password",), "none": ()}
    threads = [threading.Thread(target=download, args=(f"{kind}-{i}", *password))
               for i in range(3) for kind, password in passwords.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name, outcome in sorted(outcomes.items()):
        if name.startswith("right"):
            assert outcome is True, name
        else:
            assert "Unable to decrypt the client key" in outcome, name
    assert len(outcomes) == len(threads)


def test_downloads_from_threads_overlap(r, nginx, pki, tmp_path):
    publish(nginx, "parallel.bin", 1024 * 1024)
    spans, errors = [], []

    def download(index):
        try:
            start = time.monotonic()
            r.pelkwget(nginx.url("slow/parallel.bin"), str(tmp_path / str(index)), verify_cert=str(pki.root))
            spans.append((start, time.monotonic()))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=download, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert max(start for start, _ in spans) < min(end for _, end in spans)


def test_certificate_rule(r, nginx, pki, system_bundle, tmp_path):
    publish(nginx, "rule.bin", 100)
    leaf_only = nginx.url("rule.bin", port=nginx.leaf_port)
    r.clear_stripped_down_ca_cache(True)  # bundles cached for earlier test servers on this host
    assert r.pelkwget(leaf_only, str(tmp_path / "a"), verify_cert=False)
    assert r.pelkwget(leaf_only, str(tmp_path / "b"))  # "1": the server's stripped-down bundle
    with pytest.raises(Exception):
        r.pelkwget(leaf_only, str(tmp_path / "c"), verify_cert=str(pki.root))  # incomplete chain
    with pytest.raises(Exception):
        r.pelkwget(leaf_only, str(tmp_path / "d"), verify_cert=str(tmp_path / "missing.pem"))


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    """The Python handler over https with a self-signed certificate: (server, its certificate)."""
    certificate, key = make_self_signed(tmp_path_factory.mktemp("self-signed"))
    server = PythonHttpServer(tls=(certificate, key))
    yield server, certificate
    server.stop()


@pytest.mark.parametrize("rule, follows", [("0", True), ("certificate", True), (None, False)])
def test_the_certificate_rule_follows_a_redirect_from_http_to_https(r, handler, self_signed, tmp_path, rule, follows):
    server, certificate = self_signed
    url = handler.url("moved?status=302&to=" + urllib.parse.quote(server.url("echo/moved.txt"), safe=""))
    verify = str(certificate) if rule == "certificate" else rule
    target = tmp_path / "moved.txt"
    if follows:
        assert r.pelkwget(url, str(target), verify_cert=verify) == str(target)
        assert target.read_bytes().startswith(b"{")  # the echo's headers
    else:  # unset: the server's own chain, which nothing trusts
        with pytest.raises(Exception):
            r.pelkwget(url, str(target), verify_cert=verify)
        assert not target.exists()


def test_errors_name_the_page_briefly_and_hide_passwords(r, handler, tmp_path):
    with pytest.raises(Exception) as error:
        r.pelkwget(handler.url("status/500").replace("http://", "http://user:hunter2@"), str(tmp_path / "x"))
    message = str(error.value)
    assert "hunter2" not in message and "500" in message and "Status" in message
    assert len(message) < 5000
    with pytest.raises(Exception):
        r.pelkwget(handler.url("redirect-file"), str(tmp_path / "y"))
    assert not (tmp_path / "y").exists()
    assert r.pelkwget(handler.url("auth").replace("http://", "http://user:pw@"), str(tmp_path / "z"),
                      bearer_token="ignored-for-url-credentials")
    assert (tmp_path / "z").read_bytes() == b"welcome"


@pytest.mark.parametrize("location", ["/echo/pkg/My Package.bin", "echo/caf\u00e9 1.bin?v=a b", "/echo/a%20b c"])
def test_a_location_with_blanks_is_followed_as_curl_and_urllib_follow_it(r, handler, tmp_path, location):
    url = handler.url("moved?status=302&to=" + urllib.parse.quote(location))

    def sent(fetch):
        del handler.requests[:]
        fetch()
        return [path for _, path, _ in handler.requests]

    ours = sent(lambda: r.pelkwget(url, str(tmp_path / "out")))
    assert len(ours) == 2 and ours == sent(lambda: urllib.request.urlopen(url).close())
    # curl writes a blank of a query as "+" and its hex digits in lower case: the same target.
    by_curl = sent(lambda: subprocess.run(["curl", "-sfL", "-o", os.devnull, url], check=True))
    assert [urllib.parse.unquote_plus(path) for path in ours] == [urllib.parse.unquote_plus(path) for path in by_curl]
    assert (tmp_path / "out").read_bytes().startswith(b"{")  # the echo's headers


def test_proxies(r, nginx, pki, proxy, tmp_path):
    publish(nginx, "proxied.bin", 1000)
    before = proxy.connects()
    assert r.pelkwget(nginx.url("proxied.bin"), str(tmp_path / "a"), verify_cert=str(pki.root), http_proxy=proxy.url)
    assert proxy.connects() > before
    with pytest.raises(Exception, match="proxy error"):
        r.pelkwget(nginx.url("proxied.bin"), str(tmp_path / "b"), verify_cert=str(pki.root),
                   http_proxy=refusing_proxy_url())


def test_file_urls(r, tmp_path):
    source = tmp_path / "src.txt"
    source.write_text("local")
    assert r.pelkwget(f"file://{source}", str(tmp_path / "copy.txt")) == str(tmp_path / "copy.txt")
    assert (tmp_path / "copy.txt").read_text() == "local"
    for same in (str(source).upper(), str(tmp_path / "sub" / ".." / "src.txt")):
        (tmp_path / "sub").mkdir(exist_ok=True)
        with pytest.raises(Exception, match="Source and destination are the same"):
            r.pelkwget(f"file://{source}", same)
    assert source.read_text() == "local"
    assert r.pelkwget(f"file://otherhost{source}", str(tmp_path / "none")) is None
    with pytest.raises(Exception, match="is not a valid URL"):
        r.pelkwget("not a url", str(tmp_path / "x"))


@pytest.mark.parametrize("source", ["/proc/version", "/proc/filesystems", "/sys/devices/system/cpu/online"])
def test_a_file_url_copies_to_the_end_whatever_size_a_stat_reports(r, tmp_path, source):
    # /proc reports no size and /sys a page, whatever they hold.
    if not os.access(source, os.R_OK):
        pytest.skip(f"no {source} here")
    expected = Path(source).read_bytes()
    target = tmp_path / "copy"
    assert r.pelkwget(f"file://{source}", str(target)) == str(target)
    assert target.read_bytes() == expected


@pytest.mark.parametrize("route", ["file URL", "download"])
def test_a_replaced_destination_keeps_its_mode_and_owner(r, nginx, pki, tmp_path, route):
    data = publish(nginx, "replacing.bin", 70_000)
    target = tmp_path / "kept.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(target, *owner)
    if route == "file URL":
        source = tmp_path / "source" / "replacing.bin"
        source.parent.mkdir()
        source.write_bytes(data)
        os.chmod(source, 0o755)
        assert r.pelkwget(f"file://{source}", str(target)) == str(target)
    else:
        assert r.pelkwget(nginx.url("replacing.bin"), str(target), verify_cert=str(pki.root)) == str(target)
    info = target.stat()
    assert (target.read_bytes(), stat.S_IMODE(info.st_mode), (info.st_uid, info.st_gid)) == (data, 0o640, owner)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["kept.bin"] + (["source"] if route == "file URL" else [])


def test_server_chain_functions(r, nginx, pki, proxy, system_bundle, tmp_path):
    leaf_only = f"https://127.0.0.1:{nginx.leaf_port}/"
    for via in ("", proxy.url):
        path = r.get_peer_cert_chain_from_server(leaf_only, str(tmp_path / "chains"), http_proxy=via or None)
        assert path == str(tmp_path / "chains" / "127.0.0.1.crt")
        assert Path(path).read_text().count("BEGIN CERTIFICATE") == 1
    r.get_peer_cert_chain_from_server(leaf_only, str(tmp_path / "chains"), fail_if_exists=True)

    ca = r.get_server_ca(leaf_only)
    assert ca.replace("\r\n", "\n") == pki.root.read_text()
    assert r.get_server_ca(leaf_only, http_proxy=proxy.url) == ca
    with pytest.raises(TypeError):
        r.get_server_ca(leaf_only, proxy=proxy.url)

    assert r.clear_stripped_down_ca_cache(True)
    connects = proxy.connects()
    bundle = r.get_stripped_down_server_ca_bundle_path(leaf_only, http_proxy=proxy.url)
    assert bundle.endswith("cacert-stripped/127.0.0.1-issuer.crt")
    assert Path(bundle).read_text().count("BEGIN CERTIFICATE") == 2
    assert proxy.connects() > connects
    connects = proxy.connects()
    assert r.get_stripped_down_server_ca_bundle_path(leaf_only, http_proxy=proxy.url) == bundle
    assert proxy.connects() == connects  # the second request made no connection
    assert r.clear_stripped_down_ca_cache(False) and Path(bundle).exists()
    assert r.clear_stripped_down_ca_cache(True) and not Path(bundle).exists()
    assert r.get_stripped_down_server_ca_bundle_path("nourl") == ""
    assert r.get_stripped_down_server_ca_bundle_path(f"https://127.0.0.1:{nginx.https_port}/",
                                                     ca_bundle_path=str(tmp_path / "missing.pem")) == str(system_bundle)


def test_saved_certificates_never_go_through_a_link(r, nginx, system_bundle, tmp_path):
    leaf_only = f"https://127.0.0.1:{nginx.leaf_port}/"
    victim = tmp_path / "victim"
    victim.write_text("mine")
    os.utime(victim, (0, 0))  # older than any cache age: the cached bundle below is rebuilt
    chains = tmp_path / "chains"
    chains.mkdir()
    (chains / "127.0.0.1.crt").symlink_to(victim)
    with pytest.raises(Exception, match="not a regular file"):
        r.get_peer_cert_chain_from_server(leaf_only, str(chains))
    bundle = Path(r.get_stripped_down_server_ca_bundle_path(leaf_only))
    assert r.clear_stripped_down_ca_cache(True)
    bundle.symlink_to(victim)
    try:
        assert r.get_stripped_down_server_ca_bundle_path(leaf_only) == str(system_bundle)
    finally:
        assert bundle.is_symlink()
        bundle.unlink()
    assert victim.read_text() == "mine" and (chains / "127.0.0.1.crt").is_symlink()


def _make_non_regular(kind, tmp_path):
    """A node that is not a regular file where the download would write; returns the target."""
    if kind == "fifo":
        os.mkfifo(tmp_path / "node")
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(tmp_path / "node"))
        listener.close()
    elif kind == "folder":
        (tmp_path / "node").mkdir()
        (tmp_path / "node" / "echo").mkdir()  # the URL's file name inside the target folder
        return tmp_path / "node", tmp_path / "node" / "echo"
    elif kind == "link":
        (tmp_path / "real").write_text("kept")
        (tmp_path / "node").symlink_to(tmp_path / "real")
    return tmp_path / "node", tmp_path / "node"


@pytest.mark.parametrize("kind,hashhexa", [("fifo", ""), ("socket", "0" * 64), ("folder", ""),
                                           ("link", "0" * 64), ("link", "")])
def test_destinations_that_are_not_regular_files_are_refused(r, handler, tmp_path, kind, hashhexa):
    target, node = _make_non_regular(kind, tmp_path)
    before = os.lstat(node)
    with pytest.raises(Exception, match="is not a regular file"):
        r.pelkwget(handler.url("echo"), str(target), hashhexa=hashhexa)
    after = os.lstat(node)
    assert (stat.S_IFMT(after.st_mode), after.st_ino) == (stat.S_IFMT(before.st_mode), before.st_ino)
    assert not Path(str(node) + ".part").exists()
    if kind == "link":
        assert (tmp_path / "real").read_text() == "kept"


def test_a_local_copy_does_not_replace_a_fifo(r, tmp_path):
    (tmp_path / "src.txt").write_text("local")
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(Exception, match="is not a regular file"):
        r.pelkwget(f"file://{tmp_path / 'src.txt'}", str(tmp_path / "fifo"))
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)


def test_header_texts_with_line_breaks_send_nothing(r, handler, tmp_path):
    before = len(handler.requests)
    for token in ("t\r\nX-Injected: 1", "t\nX-Injected: 1", "t\rX-Injected: 1"):
        with pytest.raises(Exception, match="line break") as error:
            r.pelkwget(handler.url("echo"), str(tmp_path / "x"), bearer_token=token)
        assert "Injected" not in str(error.value)  # the token is a secret: never echoed
    assert len(handler.requests) == before
    assert not (tmp_path / "x").exists()


# A TLS server that sends the chain it is given and closes after the handshake. It runs in a
# process of its own: get_server_ca keeps the interpreter lock while it connects.
_TLS_SERVER = """
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    connection.settimeout(10)
    try:
        context.wrap_socket(connection, server_side=True).close()
    except (OSError, ssl.SSLError):
        connection.close()
"""


class _TlsServer:
    def __init__(self, chain_file, key_file):
        self.process = subprocess.Popen([sys.executable, "-c", _TLS_SERVER, str(chain_file), str(key_file)],
                                        stdout=subprocess.PIPE, text=True)
        self.url = f"https://127.0.0.1:{self.process.stdout.readline().strip()}/"

    def stop(self):
        self.process.kill()
        self.process.wait(10)


def _public_style_pki(directory):
    """Root (subject key id, no authority key id, like most public roots), an expired twin of it
    with the same key, an intermediate and a leaf for 127.0.0.1, made by python3-cryptography."""
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def certificate(subject, key, issuer, issuer_key, start, end, ca, extra=()):
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
        if issuer_key is not key:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
        for extension in extra:
            builder = builder.add_extension(extension, critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    root_key, inter_key, leaf_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    root = certificate("Public Style Root", root_key, "Public Style Root", root_key, now - day, now + 30 * day, True)
    expired = certificate("Public Style Root", root_key, "Public Style Root", root_key,
                          now - 60 * day, now - 30 * day, True)
    inter = certificate("Public Style Intermediate", inter_key, "Public Style Root", root_key,
                        now - day, now + 30 * day, True)
    leaf = certificate("127.0.0.1", leaf_key, "Public Style Intermediate", inter_key, now - day, now + 30 * day,
                       False, [x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])])

    def pem(*certificates):
        return "".join(c.public_bytes(serialization.Encoding.PEM).decode() for c in certificates)

    d = Path(directory)
    (d / "leaf.key").write_bytes(leaf_key.private_bytes(serialization.Encoding.PEM,
                                                        serialization.PrivateFormat.PKCS8,
                                                        serialization.NoEncryption()))
    (d / "with-root.crt").write_text(pem(leaf, inter, root))
    (d / "without-root.crt").write_text(pem(leaf, inter))
    return pem(root), pem(expired, root)


def test_server_ca_of_a_root_without_authority_key_id(r, system_bundle, tmp_path):
    root_pem, bundle_with_expired_twin = _public_style_pki(tmp_path)
    saved = system_bundle.read_bytes()
    servers = [_TlsServer(tmp_path / "with-root.crt", tmp_path / "leaf.key"),
               _TlsServer(tmp_path / "without-root.crt", tmp_path / "leaf.key")]
    try:
        # The server sends its root: self-signed by its names, returned without the bundle.
        assert r.get_server_ca(servers[0].url).replace("\r\n", "\n") == root_pem
        # Found in the bundle by key id: the root valid now, not its expired twin listed first.
        system_bundle.write_text(bundle_with_expired_twin)
        assert r.get_server_ca(servers[1].url).replace("\r\n", "\n") == root_pem
    finally:
        system_bundle.write_bytes(saved)
        for server in servers:
            server.stop()


def test_a_download_redirected_past_its_limit_fails_with_nothing_written(r, tmp_path):
    double = ScriptedHttp([["HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n", False]],
                          tmp_path / "log")
    try:
        with pytest.raises(Exception, match=r"/x: Maximum \(\d+\) redirects followed"):
            r.pelkwget(f"http://127.0.0.1:{double.port}/x", str(tmp_path / "out"))
        assert not list(tmp_path.glob("out*"))
    finally:
        double.stop()


@pytest.mark.parametrize("script, error", [
    # A terabyte announced and twenty bytes a second sent: the announcement buys no time.
    ([["HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", False, 0, 0.05]], "not complete within"),
    # A burst, then silence: libcurl's averaged speed would keep it going for seconds more.
    ([["HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + "x" * 5000, False]], "nothing came within 2000 ms"),
    # Redirects to itself, each trickled within the time-out: the chain has one deadline, not one a hop.
    ([["HTTP/1.1 302 Found\r\nLocation: /big.bin\r\nContent-Length: 30\r\n\r\n", False, 0, 0.05]],
     "not complete within"),
])
def test_a_download_ends_at_its_time_out_whatever_the_server_announces(r, tmp_path, script, error):
    double = ScriptedHttp(script, tmp_path / "log")
    try:
        started = time.monotonic()
        with pytest.raises(Exception, match=error):
            r.pelkwget(f"http://127.0.0.1:{double.port}/big.bin", str(tmp_path / "big.bin"), connect_timeout=2000)
        assert time.monotonic() - started < 8  # before: years for the first, about 7 s for the second
        assert not list(tmp_path.glob("big.bin*"))
    finally:
        double.stop()


# Where a server falls silent, and what ends the exchange: before its head, within a head line
# (which earns no time: the whole exchange's deadline, the time-out from the start, comes first),
# after 100 KB of a body.
SILENCES = {
    "before the head": (None, "nothing came within {} ms"),
    "within the head": ("HTTP/1.1 200 OK\r\nContent-", "not complete within"),
    "within the body": ("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + "x" * 100000,
                        "nothing came within {} ms"),
}


@pytest.mark.parametrize("timeout_ms", [300, 1200])
@pytest.mark.parametrize("silence", SILENCES)
def test_a_silent_server_is_noticed_within_the_time_out(r, tmp_path, silence, timeout_ms):
    # On the engine's own clock, within a margin a loaded machine keeps: libcurl's tick, once a
    # second while nothing moves, made it up to a second late (time-outs chosen where it does).
    script, error = SILENCES[silence]
    double = ScriptedHttp([[script, False]], tmp_path / "log")
    try:
        started = time.monotonic()
        with pytest.raises(Exception, match=error.format(timeout_ms)):
            r.pelkwget(f"http://127.0.0.1:{double.port}/f.bin", str(tmp_path / "f.bin"), connect_timeout=timeout_ms)
        assert timeout_ms / 1000 <= time.monotonic() - started < timeout_ms / 1000 + 0.4
        assert not list(tmp_path.glob("f.bin*"))
    finally:
        double.stop()


def test_a_hop_after_a_slow_hop_has_the_time_the_first_earned(r, tmp_path):
    # A redirect whose body takes one and a half time-outs at 16 KiB/s: the second hop starts
    # after the time-out, with the time the first hop's bytes earned.
    size = (16 << 10) * PACED_PEER_TIMEOUT_MS * 3 // 2000
    double = ScriptedHttp([[f"HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: {size}\r\n\r\n" + "r" * size,
                            False], ["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False]], tmp_path / "log")
    link = SlowLink(double.port, 16 << 10)
    try:
        r.pelkwget(f"http://127.0.0.1:{link.port}/start", str(tmp_path / "out"), connect_timeout=PACED_PEER_TIMEOUT_MS)
        assert (tmp_path / "out").read_text() == "ok"  # before: "/end: not complete within"
    finally:
        link.stop()
        double.stop()


def test_file_names_holding_a_nul_are_refused_before_any_request(r, tmp_path):
    for kwargs in ({"verify_cert": str(tmp_path / "ca.crt\0x")},
                   {"cert": [str(tmp_path / "c.crt\0x"), str(tmp_path / "c.key")]},
                   {"cert": [str(tmp_path / "c.crt"), str(tmp_path / "c.key\0x"), "key password"]}):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            r.pelkwget("http://127.0.0.1:9/x", str(tmp_path / "out"), **kwargs)
    assert list(tmp_path.iterdir()) == []
