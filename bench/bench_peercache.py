"""Agent B obtaining a 200 MB file from peer A through the peer cache, against B downloading it
from the HTTP server (nginx with sendfile) directly, over plain HTTP and over HTTPS (the peers
speak HTTPS with their self-signed keys, so the HTTPS figure is the fair comparison); both agents
and the server run in two network namespaces joined by a veth pair. The fetches take turns, round after
round, and the ratio reported is the median of the rounds' own ratios, so that a change in the
machine's load falls on both sides alike. Also the TLS version and cipher suite each server
negotiated, and the peer lookup time (broadcast to the answers) that B's peer-cache log records.
Then the processor time of peer A's service per MiB it serves, with its rate limit at 10 and at
1 MiB/s against none, side by side: A's own process times (user and system, its finished threads
included) over B's fetches of a smaller file, which B takes whole at the limit's pace; and B's,
since how A spreads its bytes also sets how often the fetcher wakes.
With BENCH_PERF=<folder>, one more fetch of each HTTPS kind runs under a machine-wide
`perf record -g` (peer.data, https.data there; the report names the processes' ids). Needs root and iproute2."""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ROOT, Benchmark, machine_load

sys.path.insert(0, str(ROOT / "tests"))
from peers import netns  # noqa: E402
from peers.nginx import PREAMBLE  # noqa: E402

SIZE = 200 * 1000 * 1000
PACED_SIZE = 40 << 20
# The fetches of the smaller file at each limit (MiB/s, 0 for none): enough that the process times,
# counted in clock ticks, are read to a few per cent, and no case takes over a minute.
PACED_FETCHES = {0: 8, 10: 3, 1: 1}
ROUNDS = 7  # BENCH_ROUNDS changes it
PEER_PORT = 8099  # the peer cache's default
SERVER_PORT = 8080
TLS_PORT = 8443
BUILD = os.environ.get("RZ_BUILD_DIR", str(ROOT / "build"))

NGINX = PREAMBLE + """
  log_format tls '$ssl_protocol $ssl_cipher';
  server {{ listen {address}:{port}; root {root}; }}
  server {{
    listen {address}:{tls_port} ssl; root {root};
    ssl_protocols TLSv1.2 TLSv1.3;  # this nginx stops at 1.2 unless told; the peers speak 1.3
    ssl_certificate {certificate}; ssl_certificate_key {key};
    access_log {dir}/tls.log tls;
  }}
}}
"""


def _prepare_basedir(path):
    subprocess.run([str(ROOT / "scripts/prepare-basedir.sh"), str(path), "/usr/bin/python3"], check=True)
    return path


def _self_signed(directory, address):
    """A P-256 key and a certificate for `address`, the kind of key the peers make for themselves;
    B trusts the certificate as its own authority."""
    certificate, key = directory / "server.crt", directory / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(certificate), "-days", "2", "-subj", f"/CN={address}",
                    "-addext", f"subjectAltName=IP:{address}"], check=True, capture_output=True)
    return certificate, key


def _timed(agent, *args, **kwargs):
    start = time.perf_counter()
    reply = agent.call("pelkwget", *args, stats=True, **kwargs)
    elapsed = time.perf_counter() - start
    if "error" in reply:
        raise RuntimeError(reply["error"])
    return elapsed, reply["stats"][0]["source"]


def _wait_until_offered(base, digest, limit=120):
    """A files its copy in its cache after the download returned, and offers it only once the copy
    is checked and named by its hash: B's first lookup would otherwise find nobody."""
    deadline = time.monotonic() + limit
    while not any((base / "private/cache/temp").rglob(digest)):
        if time.monotonic() > deadline:
            raise RuntimeError(f"peer A did not offer {digest} within {limit} s")
        time.sleep(0.05)


def _negotiated(pair, address, port):
    """The TLS version and cipher suite a client with OpenSSL's defaults (as libcurl's) gets from
    address:port, asked from B's side."""
    probe = subprocess.run(pair.command(1, "openssl", "s_client", "-connect", f"{address}:{port}", "-brief"),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    found = dict(re.findall(r"^(Protocol version|Ciphersuite): (\S+)$", probe.stderr + probe.stdout, re.M))
    return f"{found.get('Protocol version', '?')} {found.get('Ciphersuite', '?')}"


def _nginx_tls(work):
    """What B's own fetches over HTTPS negotiated with nginx, as its log recorded them."""
    seen = set((work / "nginx/tls.log").read_text().splitlines())
    return ", ".join(sorted(seen)) or "?"


def _process_seconds(pid):
    """User and system time of process `pid` so far, its finished threads included."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _paced_service_cost(a, b, base, name, url, digest, fresh_b, target):
    """A's service time and B's fetching time per MiB served at each of PACED_FETCHES' limits, B
    fetching the file at `url` (which A holds) whole each time."""
    ini = base / "pelk-get.ini"
    plain = ini.read_text()
    cost = {}
    try:
        for limit, fetches in PACED_FETCHES.items():
            ini.write_text(re.sub(r"peercache_limit_mb_per_sec=\d+", f"peercache_limit_mb_per_sec={limit}", plain))
            a.call("peercache_free")
            a.call("peercache_init", name, str(ini))
            a.call("peercache_start")
            spent = fetching = wall = 0.0
            for _ in range(fetches):
                fresh_b()
                before, fetcher_before = _process_seconds(a.process.pid), _process_seconds(b.process.pid)
                seconds, source = _timed(b, url, str(target), hashhexa=digest, timeout=600)
                spent += _process_seconds(a.process.pid) - before
                fetching += _process_seconds(b.process.pid) - fetcher_before
                wall += seconds
                assert source == "Peercache", source
            mib = fetches * PACED_SIZE / 1048576
            cost[limit] = (spent * 1000 / mib, mib / wall, fetching * 1000 / mib)
    finally:
        ini.write_text(plain)
    return cost


def _report(benchmark, r):
    if not netns.available():
        print(f"{benchmark.name:50} skipped: needs root and iproute2")
        return
    work = Path(tempfile.mkdtemp(prefix="rz-bench-peercache-"))
    pair = netns.NamespacePair(250)
    agents, server = [], None
    try:
        root = work / "www"
        root.mkdir()
        data = os.urandom(SIZE)
        (root / "big.bin").write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        del data
        (work / "nginx").mkdir()
        certificate, key = _self_signed(work / "nginx", pair.addresses[0])
        (work / "nginx/nginx.conf").write_text(NGINX.format(dir=work / "nginx", address=pair.addresses[0],
                                                            port=SERVER_PORT, tls_port=TLS_PORT, root=root,
                                                            certificate=certificate, key=key))
        server = subprocess.Popen(pair.command(0, "nginx", "-c", str(work / "nginx/nginx.conf")))
        time.sleep(0.5)
        url = f"http://{pair.addresses[0]}:{SERVER_PORT}/big.bin"
        tls_url = f"https://{pair.addresses[0]}:{TLS_PORT}/big.bin"
        bases = []
        for index, link in enumerate(pair.links):
            base = _prepare_basedir(work / f"base{index}")
            (base / "log").mkdir()  # where the peer cache writes peercache.log
            ini = base / "pelk-get.ini"
            ini.write_text(f"[global]\npeercache_interface_name={link}\npeercache_limit_mb_per_sec=0\n"
                           "loglevel_peercache=debug\n")
            agent = netns.Agent(pair, index, base, BUILD)
            agent.call("set_pelk_configfilename", str(ini))
            agent.call("peercache_init", f"bench-{index}", str(ini))
            agent.call("peercache_start")
            agents.append(agent)
            bases.append(base)
        a, b = agents
        _timed(a, url, str(work / "a.bin"), hashhexa=digest)
        _wait_until_offered(bases[0], digest)

        def fresh_b():
            for path in (work / "b.bin", bases[1] / "private/cache/temp"):
                shutil.rmtree(path, ignore_errors=True) if path.is_dir() else path.unlink(missing_ok=True)

        turns = {
            "http": (url, dict(use_peer_cache=False), "Direct"),
            "https": (tls_url, dict(use_peer_cache=False, verify_cert=str(certificate)), "Direct"),
            "peer": (url, {}, "Peercache"),
        }
        names = list(turns)
        rounds = int(os.environ.get("BENCH_ROUNDS", ROUNDS))
        times = {name: [] for name in names}
        mb = SIZE / 1e6
        print(f"{benchmark.name:50} {machine_load()} at the start")
        for turn in range(rounds):
            # Each round takes the three fetches in another order, so that none always follows the
            # same one or meets the machine's load at the same moment of the round.
            order = names[turn % 3:] + names[:turn % 3]
            for name in order:
                target, options, expected = turns[name]
                fresh_b()
                seconds, source = _timed(b, target, str(work / "b.bin"), hashhexa=digest, **options)
                assert source == expected, source
                times[name].append(seconds)
                if name == "peer":
                    # B files its own copy in its cache after the fetch, hashing and copying 200 MB
                    # behind it: that work must not fall on the next turn.
                    _wait_until_offered(bases[1], digest)
            print(f"{'':50} round {turn + 1}: peer {times['peer'][-1]:6.3f} s, https {times['https'][-1]:6.3f} s, "
                  f"http {times['http'][-1]:6.3f} s; peer/https {times['peer'][-1] / times['https'][-1]:5.2f}, "
                  f"{machine_load()}")
        p, t, d = (statistics.median(times[name]) for name in ("peer", "https", "http"))
        over_tls = statistics.median(x / y for x, y in zip(times["peer"], times["https"]))
        over_plain = statistics.median(x / y for x, y in zip(times["peer"], times["http"]))
        lookups = [float(ms) for ms in re.findall(r"lookup of \w+: [1-9]\d* answers in ([\d.]+) ms",
                                                  (bases[1] / "log/peercache.log").read_text())]
        print(f"{'':50} from peer A   {p:7.3f} s ({mb / p:7.1f} MB/s), median of {rounds} rounds, "
              f"{machine_load()} at the end")
        print(f"{'':50} from server   {d:7.3f} s ({mb / d:7.1f} MB/s)  median ratio peer/server {over_plain:5.2f} (http)")
        print(f"{'':50} from server   {t:7.3f} s ({mb / t:7.1f} MB/s)  median ratio peer/server {over_tls:5.2f} (https)")
        print(f"{'':50} TLS with nginx {_nginx_tls(work)}, with peer A {_negotiated(pair, pair.addresses[0], PEER_PORT)}")
        paced = os.urandom(PACED_SIZE)
        (root / "paced.bin").write_bytes(paced)
        paced_digest = hashlib.sha256(paced).hexdigest()
        del paced
        _timed(a, url.replace("big.bin", "paced.bin"), str(work / "a-paced.bin"), hashhexa=paced_digest)
        _wait_until_offered(bases[0], paced_digest)
        cost = _paced_service_cost(a, b, bases[0], "bench-0", url.replace("big.bin", "paced.bin"), paced_digest,
                                   fresh_b, work / "b.bin")
        unpaced, _, fetcher_unpaced = cost.pop(0)
        print(f"{'':50} service time  {unpaced:6.2f} ms/MiB served without a limit ({PACED_SIZE >> 20} MiB fetches), "
              f"fetcher {fetcher_unpaced:6.2f} ms/MiB")
        for limit, (ms, rate, fetcher) in cost.items():
            print(f"{'':50} service time  {ms:6.2f} ms/MiB at {limit:2} MiB/s ({rate:5.2f} MiB/s came), "
                  f"paced/unpaced {ms / unpaced:5.2f}; fetcher {fetcher:6.2f} ms/MiB, {fetcher / fetcher_unpaced:5.2f}")
        if os.environ.get("BENCH_PERF"):
            folder = Path(os.environ["BENCH_PERF"])
            folder.mkdir(parents=True, exist_ok=True)
            for name in ("peer", "https"):
                target, options, _ = turns[name]
                fresh_b()
                # The whole machine: a process-wide record would miss the threads the fetch starts.
                # `perf report --pid` picks the two out.
                perf = subprocess.Popen(["perf", "record", "-a", "-g", "-q", "-o", str(folder / f"{name}.data")])
                time.sleep(2)
                _timed(b, target, str(work / "b.bin"), hashhexa=digest, **options)
                perf.send_signal(2)
                perf.wait(60)
                if name == "peer":
                    _wait_until_offered(bases[1], digest)
            print(f"{'':50} profiles in {folder}: peer A {a.process.pid}, nginx {server.pid}, B {b.process.pid}")
        if lookups:
            print(f"{'':50} peer lookup   median {statistics.median(lookups):6.1f} ms, "
                  f"max {max(lookups):6.1f} ms over {len(lookups)} lookups")
    finally:
        for agent in agents:
            agent.close()
        if server:
            server.terminate()
            server.wait(10)
        pair.close()
        shutil.rmtree(work, ignore_errors=True)


BENCHMARKS = [Benchmark("200 MB file: peer cache vs HTTP(S) server (veth)", ours=None, custom_report=_report)]
