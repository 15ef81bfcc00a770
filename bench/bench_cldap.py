"""Ordering three domain controllers, one of them silent, by a parallel connectionless ping,
beside pinging them one after another (fake controllers on 127.0.0.x)."""
import statistics
import subprocess
import sys

from harness import BUILD, ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests"))
from peers.fake_cldap import Responder  # noqa: E402

TIMEOUT_MS = 500
ROUNDS = 10


def _report(benchmark, r):
    # The silent host comes first, as the worst case of pinging one after another.
    fakes = [Responder("127.0.0.3", "silent"), Responder("127.0.0.2", "host"),
             Responder("127.0.0.4", "host", delay=0.02)]
    try:
        parallel, first, sequential = [], [], []
        for _ in range(ROUNDS):
            out = subprocess.run([str(BUILD / "bench" / "rz_cldap_sort_tool"), str(TIMEOUT_MS)] +
                                 [f.address for f in fakes], check=True, capture_output=True, text=True).stdout
            lines = dict(line.split(" ", 1) for line in out.splitlines())
            parallel.append(float(lines["parallel"].split()[0]))
            first.append(float(lines["first"]))
            sequential.append(float(lines["sequential"]))
        p, f, s = statistics.median(parallel), statistics.median(first), statistics.median(sequential)
        print(f"{benchmark.name:50} all answers p50 {p:7.1f} ms (time-out {TIMEOUT_MS} ms, budget "
              f"{TIMEOUT_MS + 20} ms); first answer p50 {f:6.1f} ms")
        print(f"{'':50} sequential pings p50 {s:7.1f} ms; ratio sequential/parallel {s / p:.2f}")
    finally:
        for fake in fakes:
            fake.close()


BENCHMARKS = [Benchmark("CldapSortHosts, 3 hosts, 1 silent", None, custom_report=_report)]
