"""Download of a 1 GiB file over loopback HTTPS with SHA-256 verification: throughput, CPU
seconds and peak RSS of pelkwget, side by side in one run with curl | sha256sum and with
requests streaming + hashlib, and the bare transfer (curl to /dev/null) as the ceiling. Each side
runs in a child process measured by its rusage; the best of the interleaved rounds counts."""
import hashlib
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests"))
from peers.certs import make_pki  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402

SIZE = 1024 ** 3
ROUNDS = 3
SETTLE_SECONDS = 2
BUILD = os.environ.get("RZ_BUILD_DIR", str(ROOT / "build"))

OURS = """
import sys
sys.path.insert(0, {build!r})
import rizazovuraze as r
r.pelkwget({url!r}, {target!r}, verify_cert={ca!r}, hashhexa={digest!r})
"""

REQUESTS = """
import hashlib, requests
digest = hashlib.sha256()
with requests.get({url!r}, verify={ca!r}, stream=True) as reply, open({target!r}, "wb") as out:
    reply.raise_for_status()
    for block in reply.iter_content(1 << 20):
        out.write(block)
        digest.update(block)
assert digest.hexdigest() == {digest!r}
"""


def _descendants(pid):
    found, stack = [], [pid]
    while stack:
        current = stack.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as children:
                    stack.extend(int(child) for child in children.read().split())
        except OSError:
            pass
    return found


def _high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _measure(command, env=None):
    """Wall seconds, CPU seconds (with the processes it ran) and peak RSS in MiB: the sum of the
    high-water marks of the side's processes, sampled while they run (rusage would report the
    memory of the forking benchmark process)."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    peaks = {}
    while child.poll() is None:
        for pid in _descendants(child.pid):
            peaks[pid] = max(peaks.get(pid, 0), _high_water_kib(pid))
        time.sleep(0.02)
    wall = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"{command[0]} failed with {child.returncode}")
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, usage, sum(peaks.values()) / 1024


def _settle(target):
    """The same start for every run: no previous output, its pages written back and freed."""
    if os.path.exists(target):
        os.unlink(target)
    os.sync()
    time.sleep(SETTLE_SECONDS)


def _report(benchmark, r):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        pki = make_pki(work / "pki")
        nginx = start_nginx(work / "nginx", pki)
        try:
            digest = hashlib.sha256()
            with open(nginx.root / "big.bin", "wb") as out:
                block = os.urandom(1 << 20)
                for i in range(SIZE >> 20):
                    chunk = block[i % 256:] + block[:i % 256]
                    out.write(chunk)
                    digest.update(chunk)
            digest = digest.hexdigest()
            url = nginx.url("big.bin")
            target = str(work / "out.bin")
            env = dict(os.environ, PELKBASEDIR=os.environ.get("PELKBASEDIR", ""))
            sides = {
                "pelkwget": [sys.executable, "-c", OURS.format(build=BUILD, url=url, target=target, ca=str(pki.root),
                                                               digest=digest)],
                "curl|sha256sum": ["bash", "-c", f"set -o pipefail; curl -sS --cacert {pki.root} {url} | tee {target} "
                                                 f"| sha256sum | grep -q {digest}"],
                "requests": [sys.executable, "-c", REQUESTS.format(url=url, ca=str(pki.root), target=target,
                                                                   digest=digest)],
            }
            # The transfer alone, nothing written or hashed: what one TLS connection to this
            # server can carry, the ceiling for every side.
            sides["curl>/dev/null"] = ["curl", "-sS", "--cacert", str(pki.root), "-o", "/dev/null", url]
            # Rounds interleave the sides, so that a slow spell of the machine does not fall on one.
            runs = {name: [] for name in sides}
            for _ in range(ROUNDS):
                for name, command in sides.items():
                    _settle(target)
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    wall, after, rss = _measure(command, env)
                    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                    runs[name].append((wall, cpu, rss))
            results = {name: min(measured) for name, measured in runs.items()}
            ours = results["pelkwget"]
            for name, (wall, cpu, rss) in results.items():
                rate = SIZE / wall / 1e6
                median = SIZE / sorted(run[0] for run in runs[name])[ROUNDS // 2] / 1e6
                ratio = "" if name == "pelkwget" else f"  ours/peer throughput {wall / ours[0]:5.2f}"
                print(f"{benchmark.name:50} {name:15} {rate:8.1f} MB/s (median {median:7.1f})  cpu {cpu:6.2f} s  "
                      f"peak rss {rss:7.1f} MiB{ratio}")
        finally:
            nginx.stop()


BENCHMARKS = [
    Benchmark("1 GiB over loopback HTTPS + SHA-256", ours=None, custom_report=_report),
]
