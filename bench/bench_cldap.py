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
    fakes = [Responder("127.0.0.2", "host"), Responder("127.0.0.3", "silent"), Responder("127.0.0.4", "host", delay=0.02)]
    try:
        parallel, sequential = [], []
        for _ in range(ROUNDS):
            out = subprocess.run([str(BUILD / "bench" / "rz_cldap_sort_tool"), str(TIMEOUT_MS)] +
                                 [f.address for f in fakes], check=True, capture_output=True, text=True).stdout
            lines = dict(line.split(" ", 1) for line in out.splitlines())
            parallel.append(float(lines["parallel"].split()[0]))
            sequential.append(float(lines["sequential"]))
        p, s = statistics.median(parallel), statistics.median(sequential)
        print(f"{benchmark.name:50} parallel p50 {p:7.1f} ms (time-out {TIMEOUT_MS} ms, budget {TIMEOUT_MS + 20} ms); "
              f"sequential p50 {s:7.1f} ms; ratio sequential/parallel {s / p:.2f}")
    finally:
        for fake in fakes:
            fake.close()


BENCHMARKS = [Benchmark("CldapSortHosts, 3 hosts, 1 silent", None, custom_report=_report)]
