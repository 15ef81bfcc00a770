"""The peer cache between two agents in two network namespaces joined by a veth pair (the file
server runs in the first one), and the service functions of one agent."""
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import netns  # noqa: E402
from peers.common import free_port  # noqa: E402
from conftest import BUILD_DIR, SLOWDOWN, forks_beside_threads, prepare_basedir  # noqa: E402

SERVER_PORT = 8080
PEER_PORT = 8099
needs_netns = pytest.mark.skipif(not netns.available(), reason="needs root and iproute2")


class FileServer:
    """Python's http.server inside namespace a; its log tells how often a file was sent."""

    def __init__(self, pair, root):
        self.pair, self.root, self.log = pair, root, root.parent / "server.log"
        self.process = None

    def start(self):
        self.log.write_text("")
        self.process = subprocess.Popen(
            self.pair.command(0, "/usr/bin/python3", "-u", "-m", "http.server", "--bind", self.pair.addresses[0],
                              str(SERVER_PORT), "--directory", str(self.root)),
            stdout=self.log.open("a"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "Serving HTTP" not in self.log.read_text():
            assert time.monotonic() < deadline, "the file server did not start"
            time.sleep(0.05)

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(10)
            self.process = None

    def transfers(self, name):
        return sum(f'"GET /{name} ' in line and '" 200 ' in line for line in self.log.read_text().splitlines())


class Lan:
    def __init__(self, tmp):
        self.tmp = tmp
        self.pair = netns.NamespacePair(20 + os.getpid() % 200)
        self.agents, self.bases, self.server = [], [], None
        try:
            (tmp / "www").mkdir()
            self.server = FileServer(self.pair, tmp / "www")
            self.server.start()
            for index, link in enumerate(self.pair.links):
                base = prepare_basedir(tmp / f"base{index}")
                (base / "pelk-get.ini").write_text(
                    f"[global]\npeercache_interface_name={link}\npeercache_limit_mb_per_sec=0\n"
                    "loglevel_peercache=debug\n")
                (base / "log").mkdir(exist_ok=True)  # where the peer cache writes peercache.log
                self.bases.append(base)
                self.agents.append(netns.Agent(self.pair, index, base, BUILD_DIR))
                self.agents[-1].call("set_pelk_configfilename", str(base / "pelk-get.ini"))
            for index in range(2):
                self.init(index)
        except BaseException:
            self.close()
            raise

    def init(self, index, *secret):
        agent = self.agents[index]
        assert agent.call("peercache_init", f"host-{index}", str(self.bases[index] / "pelk-get.ini"), *secret)["ok"]
        assert agent.call("peercache_start")["ok"] is True

    def publish(self, name, size=1 << 21):
        data = os.urandom(size)
        (self.tmp / "www" / name).write_bytes(data)
        return f"http://{self.pair.addresses[0]}:{SERVER_PORT}/{name}", hashlib.sha256(data).hexdigest(), data

    def wget(self, index, url, digest, **kwargs):
        target = self.tmp / f"got{index}-{url.rsplit('/', 1)[1]}"
        reply = self.agents[index].call("pelkwget", url, str(target), hashhexa=digest, stats=True, **kwargs)
        assert "error" not in reply, reply
        assert reply["ok"] == str(target)
        # The agent files its copy in its cache after the download returned; neighbours find it
        # once it is there.
        cached = self.bases[index] / "private/cache/temp" / digest
        deadline = time.monotonic() + 20 * SLOWDOWN
        while not cached.exists():
            assert time.monotonic() < deadline, f"{cached} never appeared"
            time.sleep(0.02)
        self.last_progress = reply["progress"]
        return reply["stats"][0], target.read_bytes()

    def close(self):
        for agent in self.agents:
            agent.close()
        if self.server:
            self.server.stop()
        self.pair.close()


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    network = Lan(tmp_path_factory.mktemp("lan"))
    yield network
    network.close()


@needs_netns
def test_second_agent_gets_the_file_from_the_first(lan):
    url, digest, data = lan.publish("first.bin")
    stats, _ = lan.wget(0, url, digest)
    assert stats["source"] == "Default" and "wgsGet" in stats["steps"]
    stats, got = lan.wget(1, url, digest)
    assert got == data
    assert stats["source"] == "Peercache"
    assert {"wgsAlternateBroadcast", "wgsAlternateGet", "wgsAlternateSuccess"} <= set(stats["steps"])
    assert stats["interface"] == f"{lan.pair.links[1]} {lan.pair.addresses[1]}/24"
    assert stats["size"] == len(data)
    assert lan.server.transfers("first.bin") == 1
    # Between the namespaces the file went over HTTPS, to the key that a's answer named.
    assert "bytes, https)" in (lan.bases[0] / "log/peercache.log").read_text()
    # Without a progress callback the download names its source on standard output...
    assert lan.agents[1].output[-2] == "Peercache"
    assert lan.agents[1].output[-1].startswith('Steps: ["wgsFileName",')
    # ... with one, the callback's last call does.
    (tmp_target := lan.tmp / "got1-first.bin").unlink()
    stats, _ = lan.wget(1, url, digest, progress_callback=True)
    assert stats["source"] == "Localcache"
    received, total, speed, text = lan.last_progress[-1]
    assert text == f'{url} {digest} (using Localcache) Debug steps:["wgsFileName","wgsHashed","wgsFromCache"]'
    assert not tmp_target.with_suffix(".bin.part").exists()


@needs_netns
def test_the_neighbour_serves_while_the_server_is_down(lan):
    url, digest, data = lan.publish("second.bin")
    lan.wget(0, url, digest)
    lan.server.stop()
    try:
        stats, got = lan.wget(1, url, digest)
    finally:
        lan.server.start()
    assert (stats["source"], got) == ("Peercache", data)


@needs_netns
@pytest.mark.parametrize("kind", ["Exception", "KeyboardInterrupt", "SystemExit"])
def test_a_callback_that_raises_ends_the_download_from_a_peer(lan, kind):
    """The caller's stop during a peer's transfer ends the download with the caller's exception:
    the URL is not tried after it (the callback raises once only, so that a download run after it
    would succeed), and the peer is not left aside for it."""
    url, digest, data = lan.publish(f"stopped-{kind}.bin")
    lan.wget(0, url, digest)
    lan.init(1)  # no peer left aside by an earlier test
    target = lan.tmp / f"stopped-{kind}.bin"
    reply = lan.agents[1].call("pelkwget", url, str(target), hashhexa=digest, stats=True,
                               progress_callback=f"raise {kind}")
    assert (reply.get("raised"), reply.get("error")) == (kind, "stopped by the caller"), reply
    assert not target.exists()
    assert lan.server.transfers(f"stopped-{kind}.bin") == 1
    stats, got = lan.wget(1, url, digest)
    assert (stats["source"], got) == ("Peercache", data)


def fetch_from_peer(lan, path, headers=None, scheme="http"):
    """A GET from namespace b to agent a's peer-cache port (HTTPS without a look at the certificate
    when asked): the status."""
    code = ("import ssl, sys, urllib.request, urllib.error\n"
            f"request = urllib.request.Request('{scheme}://{lan.pair.addresses[0]}:{PEER_PORT}{path}', "
            f"headers={headers or {}!r})\n"
            "context = ssl._create_unverified_context()\n"
            "try:\n    print(urllib.request.urlopen(request, timeout=10, context=context).status)\n"
            "except urllib.error.HTTPError as error:\n    print(error.code)\n")
    result = subprocess.run(lan.pair.command(1, "/usr/bin/python3", "-c", code), capture_output=True, text=True,
                            timeout=30 * SLOWDOWN, check=True)
    return int(result.stdout)


@needs_netns
def test_a_peer_without_the_secret_gets_nothing(lan):
    url, digest, data = lan.publish("third.bin")
    lan.wget(0, url, digest)
    lan.init(1, "not-the-secret")
    try:
        stats, got = lan.wget(1, url, digest)
    finally:
        lan.init(1)
    assert got == data
    assert stats["source"] == "Default"
    assert "wgsAlternateBroadcast" in stats["steps"] and "wgsAlternateGet" not in stats["steps"]
    assert lan.server.transfers("third.bin") == 2
    # Nor does a plain HTTP request: files go by hash and to a valid bearer only.
    assert fetch_from_peer(lan, f"/peer/{digest}") == 403
    assert fetch_from_peer(lan, f"/peer/{digest}", {"Authorization": "Bearer 1700000000.00"}) == 403
    assert fetch_from_peer(lan, "/peer/../../etc/passwd") == 404
    assert fetch_from_peer(lan, "/http/127.0.0.1:8080/third.bin") == 404  # direct links are for loopback


@needs_netns
def test_an_address_that_failed_authentication_is_banned(lan):
    url, digest, data = lan.publish("banned.bin")
    lan.wget(0, url, digest)
    ini = lan.bases[0] / "pelk-get.ini"
    original = ini.read_text()
    without_no_ban = ["pcoTryLastPeer", "pcoTryAllPeers", "pcoSelfSignedHttps", "pcoVerboseLog", "pcoHttpDirect"]
    ini.write_text(original + f"peercache_settings={json.dumps({'Options': without_no_ban})}\n")
    try:
        lan.init(0)
        # In clear a is not even asked; over HTTPS a wrong bearer gets b's address banned.
        assert fetch_from_peer(lan, f"/peer/{digest}", {"Authorization": "Bearer 1700000000.00"}) == 403
        assert fetch_from_peer(lan, f"/peer/{digest}", {"Authorization": "Bearer 1700000000.00"}, "https") == 403
        stats, got = lan.wget(1, url, digest)
        assert (stats["source"], got) == ("Default", data)
        assert "wgsAlternateGet" not in stats["steps"], "a no longer answers b"
    finally:
        ini.write_text(original)
        lan.init(0)


@needs_netns
def test_a_corrupted_copy_at_the_neighbour_is_not_used(lan):
    url, digest, data = lan.publish("fourth.bin")
    lan.wget(0, url, digest)
    cached = lan.bases[0] / "private/cache/temp" / digest
    corrupted = bytearray(cached.read_bytes())
    corrupted[1000:1010] = b"0123456789"
    cached.write_bytes(bytes(corrupted))
    stats, got = lan.wget(1, url, digest)
    assert got == data
    assert stats["source"] == "Default"
    assert {"wgsAlternateGet", "wgsAlternateFailed", "wgsGet"} <= set(stats["steps"])
    assert lan.server.transfers("fourth.bin") == 2


@needs_netns
def test_a_secret_set_before_or_after_start_takes_effect(lan):
    a, b = lan.agents
    try:
        assert a.call("peercache_free")["ok"] is True
        assert a.call("peercache_init", "host-0", str(lan.bases[0] / "pelk-get.ini"))["ok"] is True
        assert a.call("peercache_set_secret", "c0ffee15600d")["ok"] is None  # not running yet
        assert a.call("peercache_start")["ok"] is True
        assert b.call("peercache_set_secret", "c0ffee15600d")["ok"] is True  # running: restarted
        assert b.call("peercache_status")["ok"]["running"] is True
        url, digest, data = lan.publish("fifth.bin")
        lan.wget(0, url, digest)
        stats, got = lan.wget(1, url, digest)
        assert (stats["source"], got) == ("Peercache", data)
    finally:
        lan.init(0)
        lan.init(1)


@needs_netns
def test_local_peer_request_hands_out_a_loopback_link(lan):
    url, digest, data = lan.publish("sixth.bin")
    lan.wget(0, url, digest)
    link = lan.agents[1].call("localpeercache_args", url, digest)["ok"]
    assert set(link) == {"direct_uri", "direct_bearer"}
    assert link["direct_uri"] == f"http://127.0.0.1:{PEER_PORT}/http/{lan.pair.addresses[0]}:{SERVER_PORT}/sixth.bin"
    assert link["direct_bearer"].startswith("Authorization: Bearer ")
    stats, got = lan.wget(1, url, digest, try_local_peercache=True)
    assert got == data
    assert stats["source"] == "LocalPeercache"
    assert lan.server.transfers("sixth.bin") == 1, "the local service fetched it from the neighbour"


def test_service_functions_through_the_life_of_the_service(fresh):
    port = free_port(udp=True)  # the service answers queries over UDP on its port too
    (fresh.base / "pelk-get.ini").write_text(f"[global]\npeercache_interface_name=lo\npeercache_port={port}\n")
    fresh.run(f"""
        import rizazovuraze as r
        def fails(call, *args):
            try:
                call(*args)
            except Exception as error:
                return str(error)
        assert r.peercache_status() is None
        assert fails(r.peercache_start) == "Peercache not initialized"
        assert fails(r.peercache_set_secret, "") == "secret can not be empty"
        assert fails(r.peercache_set_secret, "abcd") == "Peercache not initialized"
        assert r.peercache_free() is False
        assert r.localpeercache_args("https://srv.example/pelk/x.pelk", "0" * 64) is None

        assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) is True
        status = r.peercache_status()
        assert (status["running"], status["interface"]) == (False, ""), status
        settings = status["settings"]
        assert settings["Port"] == {port} and settings["Uuid"] == "host-1"
        assert settings["Options"] == ["pcoTryLastPeer", "pcoTryAllPeers", "pcoNoBanIP", "pcoSelfSignedHttps",
                                       "pcoVerboseLog", "pcoHttpDirect"]
        assert "InterfaceFilter" not in settings and "HttpTimeoutMS" not in settings  # at their defaults
        assert r.localpeercache_args("https://srv.example/pelk/x.pelk", "0" * 64) is None  # not running

        assert r.peercache_start() is True
        status = r.peercache_status()
        assert (status["running"], status["interface"]) == (True, "lo 127.0.0.1/8"), status
        link = r.localpeercache_args("https://srv.example:8443/pelk/x.pelk?a=1", "0" * 64, "0")
        assert link["direct_uri"] == "http://127.0.0.1:{port}/https/srv.example:8443/pelk/x.pelk?a=1", link
        assert len(link["direct_bearer"]) == len("Authorization: Bearer ") + 64
        assert fails(r.localpeercache_args, "https://srv.example/x", "0" * 64, 12) == "ca_certificate_file must be a str"

        assert r.peercache_free() is True
        assert r.peercache_free() is False
        assert r.peercache_status() is None
        """)


@needs_netns
@forks_beside_threads
@pytest.mark.parametrize("way, first", [("sys.exit", None), ("end", None), ("os._exit", None),
                                        ("sys.exit", "peercache_free")])
def test_a_forked_child_leaves_the_parents_service_answering(lan, way, first):
    # The child's copy of the service is the parent's: its exit, or its own stop, must not reach
    # the parent's threads through what they share.
    a = lan.agents[0]
    url, digest, data = lan.publish(f"forked-{way}-{first}.bin")
    lan.wget(0, url, digest)
    try:
        child = a.call("forked", way, first)["ok"]
        assert a.call("peercache_status")["ok"]["running"] is True
        stats, got = lan.wget(1, url, digest)
        assert (stats["source"], got) == ("Peercache", data)
        assert child == [0, None], "[exit code, peercache_status()] of the child"
    finally:
        lan.init(0)


@needs_netns
def test_the_service_follows_a_new_address(lan):
    """Runs last: it moves agent a to another address and back."""
    ns, link = lan.pair.names[0], lan.pair.links[0]
    old, new = lan.pair.addresses[0], lan.pair.addresses[0].rsplit(".", 1)[0] + ".11"
    url, digest, data = lan.publish("seventh.bin")
    lan.wget(0, url, digest)
    a, b = lan.agents

    def move(source, target):
        # Deleting the primary address also drops the secondaries of its subnet: delete first.
        subprocess.run([netns.IP, "-n", ns, "addr", "del", source + "/24", "dev", link], check=True)
        subprocess.run([netns.IP, "-n", ns, "addr", "add", target + "/24", "brd", "+", "dev", link], check=True)

    move(old, new)
    try:
        assert a.call("peercache_status")["ok"]["interface"] == f"{link} {old}/24"
        assert a.call("peercache_start")["ok"] is True
        assert a.call("peercache_status")["ok"]["interface"] == f"{link} {new}/24"
        lan.server.stop()  # only the neighbour, at its new address, can serve now
        stats, got = lan.wget(1, url, digest)
        assert (stats["source"], got) == ("Peercache", data)
    finally:
        move(new, old)
        lan.server.stop()
        lan.server.start()
    assert a.call("peercache_start")["ok"] is True
    assert a.call("peercache_status")["ok"]["interface"] == f"{link} {old}/24"


def test_direct_links_check_the_server_as_asked(fresh, tmp_path):
    from peers.certs import make_pki
    from peers.nginx import start_nginx
    pki = make_pki(tmp_path / "pki")
    nginx = start_nginx(tmp_path / "nginx", pki)
    port = free_port(udp=True)
    (fresh.base / "pelk-get.ini").write_text(f"[global]\npeercache_interface_name=lo\npeercache_port={port}\n"
                                             "peercache_broadcast_timeout_ms=20\n")
    # One file per case: a file fetched once is served from the cache afterwards.
    cases = [("none", None, False, 502), ("true", True, False, 502), ("zero", "0", False, 200),
             ("bundle", str(pki.bundle), False, 200), ("ignored", None, True, 200)]
    files = {}
    for name, *_ in cases:
        data = os.urandom(50000)
        (nginx.root / f"{name}.bin").write_bytes(data)
        files[name] = (nginx.url(f"{name}.bin"), hashlib.sha256(data).hexdigest())
    try:
        fresh.run(f"""
            import encodings.idna, urllib.request, urllib.error  # before the import trims sys.path
            import rizazovuraze as r
            assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) and r.peercache_start()

            def status(uri, bearer):
                name, value = bearer.split(": ", 1)
                try:
                    return urllib.request.urlopen(urllib.request.Request(uri, headers={{name: value}}), timeout=30).status
                except urllib.error.HTTPError as error:
                    return error.code

            for name, ca, ignore, expected in {cases!r}:
                url, digest = {files!r}[name]
                link = r.localpeercache_args(url, digest, ca, None, None, ignore)
                assert status(link["direct_uri"], link["direct_bearer"]) == expected, (name, expected)
            # A link opens its own URL only.
            url, digest = {files!r}["zero"]
            link = r.localpeercache_args(url, digest, "0")
            assert status(link["direct_uri"].replace("zero.bin", "true.bin"), link["direct_bearer"]) == 403
            assert status(link["direct_uri"], "Authorization: Bearer " + "0" * 64) == 403
            """)
    finally:
        nginx.stop()


def test_overlapping_downloads_each_report_their_own_steps(fresh, tmp_path):
    """A download served by the local service reports its own steps although another download,
    from its URL, runs and ends while it is under way."""
    from peers.certs import make_pki
    from peers.nginx import start_nginx
    nginx = start_nginx(tmp_path / "nginx", make_pki(tmp_path / "pki"))
    port = free_port(udp=True)
    (fresh.base / "pelk-get.ini").write_text(f"[global]\npeercache_interface_name=lo\npeercache_port={port}\n"
                                             "peercache_broadcast_timeout_ms=20\n")
    files = {}
    for name in ("local", "direct"):
        data = os.urandom(50000)
        (nginx.root / f"{name}.bin").write_bytes(data)
        files[name] = (nginx.url(f"{name}.bin", scheme="http"), hashlib.sha256(data).hexdigest())
    try:
        fresh.run(f"""
            import threading
            import rizazovuraze as r
            assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) and r.peercache_start()
            files, target = {files!r}, {str(tmp_path)!r}
            stats = {{"local": [], "direct": []}}

            def direct():
                url, digest = files["direct"]
                r.pelkwget(url, target + "/direct.bin", hashhexa=digest, stats=stats["direct"])

            # The other download runs from start to end while the local one is under way.
            other = threading.Thread(target=direct)
            def progress(received, total, speed, url):
                if not other.is_alive() and not stats["direct"]:
                    other.start()
                    other.join()

            url, digest = files["local"]
            assert r.pelkwget(url, target + "/local.bin", hashhexa=digest, stats=stats["local"],
                              try_local_peercache=True, progress_callback=progress)
            local, direct = stats["local"][0], stats["direct"][0]
            assert direct["source"] == "Default" and "wgsGet" in direct["steps"], direct
            assert local["source"] == "LocalPeercache", local
            assert {{"wgsAlternateFromCache", "wgsAlternateSuccess"}} <= set(local["steps"]), local
            """)
    finally:
        nginx.stop()


def loopback_files(fresh, tmp_path, sizes):
    """nginx on loopback serving a file of random bytes per name of `sizes` over plain HTTP, and
    the ini of a peer cache on lo: nginx and {name: (url, digest)}."""
    from peers.certs import make_pki
    from peers.nginx import start_nginx
    nginx = start_nginx(tmp_path / "nginx", make_pki(tmp_path / "pki"))
    (fresh.base / "pelk-get.ini").write_text(f"[global]\npeercache_interface_name=lo\n"
                                             f"peercache_port={free_port(udp=True)}\n"
                                             "peercache_broadcast_timeout_ms=20\n")
    files = {}
    for name, size in sizes.items():
        data = os.urandom(size)
        (nginx.root / name).write_bytes(data)
        files[name] = (nginx.url(name, scheme="http"), hashlib.sha256(data).hexdigest())
    return nginx, files


def origin_gets(nginx, name):
    return sum(line.startswith(f"GET /{name} ") for line in nginx.access_log().splitlines())


@pytest.mark.parametrize("kind", ["Exception", "KeyboardInterrupt", "SystemExit"])
def test_a_callback_that_raises_ends_the_download_through_the_local_service(fresh, tmp_path, kind):
    """The caller's stop ends the download on the local service's route as on the direct one: its
    own exception comes out at once, and no download from the URL follows it. The callback raises
    once only, so that a download run after the stop would succeed."""
    nginx, files = loopback_files(fresh, tmp_path, {"stopped.bin": 1 << 20})
    url, digest = files["stopped.bin"]
    target = tmp_path / "stopped.bin"
    try:
        fresh.run(f"""
            import rizazovuraze as r
            assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) and r.peercache_start()
            calls = []
            def stop(received, total, speed, url):
                calls.append(received)
                if len(calls) == 1:
                    raise {kind}("stopped by the caller")
            try:
                result = r.pelkwget({url!r}, {str(target)!r}, hashhexa={digest!r}, try_local_peercache=True,
                                    progress_callback=stop)
            except BaseException as error:
                result = error
            assert type(result) is {kind} and str(result) == "stopped by the caller", repr(result)
            assert len(calls) == 1, calls
            """)
        assert not target.exists()
        # The service's own download from the URL goes on to the service's cache; the caller's
        # is the one that must not follow.
        cached = fresh.base / "private/cache/temp" / digest
        deadline = time.monotonic() + 20 * SLOWDOWN
        while not cached.exists():
            assert time.monotonic() < deadline, f"{cached} never appeared"
            time.sleep(0.02)
        assert origin_gets(nginx, "stopped.bin") == 1
    finally:
        nginx.stop()


def test_a_destination_that_cannot_be_written_keeps_the_cached_copy(fresh, tmp_path):
    """A good cached copy that cannot be put at the destination (a missing, read-only or full
    folder) fails the download with the destination's error, and stays in the cache; no other
    source is tried for it."""
    nginx, files = loopback_files(fresh, tmp_path, {"kept.bin": 1 << 18})
    url, digest = files["kept.bin"]
    cached = fresh.base / "private/cache/temp" / digest
    readonly, full = tmp_path / "readonly", tmp_path / "full"
    readonly.mkdir()
    full.mkdir()
    # A folder of its own mount namespace for each: the mounts end with the child.
    mounts = (f"mount -t tmpfs -o ro none {readonly} && mount -t tmpfs -o size=64k none {full} && "
              'exec "$@"')
    try:
        fresh.run(f"""
            import hashlib, os, time
            import rizazovuraze as r
            assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) and r.peercache_start()
            assert r.pelkwget({url!r}, {str(tmp_path / "first.bin")!r}, hashhexa={digest!r})
            cached = {str(cached)!r}
            deadline = time.monotonic() + {20 * SLOWDOWN}
            while not os.path.exists(cached):
                assert time.monotonic() < deadline, "the copy never reached the cache"
                time.sleep(0.02)
            for folder in [{str(tmp_path / "missing")!r}, {str(readonly)!r}, {str(full)!r}]:
                target = folder + "/out.bin"
                try:
                    r.pelkwget({url!r}, target, hashhexa={digest!r})
                except Exception as error:
                    message = str(error)
                else:
                    raise AssertionError(target + " written")
                assert target in message, message
                with open(cached, "rb") as copy:
                    assert hashlib.sha256(copy.read()).hexdigest() == {digest!r}, folder
                assert os.listdir({str(full)!r}) == []
            """, wrapper=("unshare", "-m", "sh", "-c", mounts, "sh"))
        assert origin_gets(nginx, "kept.bin") == 1
    finally:
        nginx.stop()
