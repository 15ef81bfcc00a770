"""Paged searches of slapd on loopback (entries of ten attributes, pages of 1,000), over LDAP and
LDAPS: PyLdapClient.search with its result list beside python-ldap (search_ext with the
paged-results control) and ldap3 (paged_search), and search_all beside python-ldap building the
same dict. Each side runs in a process of its own; entries/s from the median of five searches,
and the peak RSS of the process.

The directory holds 10,000 entries unless RZ_BENCH_LDAP_ENTRIES lists other sizes
("10000,100000"); run alone, the script takes the sizes as arguments:
    python3 bench/bench_pyldap_search.py 10000 100000
slapd is loaded offline by slapadd, so that 100,000 entries take seconds; ldap3 needs minutes
at that size."""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests"))
from peers.certs import make_pki  # noqa: E402
from peers.ldap_directory import PEOPLE, directory_ldif  # noqa: E402
from peers.slapd import ADMIN_DN, BASE_DN, Slapd  # noqa: E402

SIZES = [int(size) for size in os.environ.get("RZ_BENCH_LDAP_ENTRIES", "10000").split(",")]
CHILD = Path(__file__).resolve().parent / "pyldap_search_child.py"
PAIRS = [("ours_search", ["python-ldap", "ldap3"]), ("ours_search_all", ["python-ldap_dict"])]


def measure(way, uri, ca, base, password):
    process = subprocess.run([sys.executable, str(CHILD), way, uri, ca, base, ADMIN_DN, password],
                             capture_output=True, text=True, cwd=CHILD.parent)
    if process.returncode:
        raise RuntimeError(f"{way} failed: {process.stderr.strip().splitlines()[-1:]}")
    figures = json.loads(process.stdout)
    # The child measures itself (see harness.peak_rss_mib).
    return figures["entries"] / figures["seconds"], figures["peak_rss_mib"], figures["entries"]


def report(benchmark, _r, sizes=None):
    for entries in sizes or SIZES:
        report_size(benchmark, entries)


def report_size(benchmark, entries):
    with tempfile.TemporaryDirectory() as folder:
        pki = make_pki(f"{folder}/pki")
        start = time.perf_counter()
        slapd = Slapd(f"{folder}/slapd", pki, directory_ldif(BASE_DN, entries))
        print(f"{benchmark.name}: slapd loaded with {entries} entries in {time.perf_counter() - start:.1f} s")
        try:
            for uri in (slapd.ldap_uri, slapd.ldaps_uri):
                print(f"{benchmark.name} over {uri.split(':')[0].upper()}, {entries} entries", flush=True)
                for ours, peers in PAIRS:
                    ours_rate, ours_rss, count = measure(ours, uri, str(pki.root), f"{PEOPLE},{BASE_DN}",
                                                         slapd.admin_password)
                    print(f"    {ours:18} {ours_rate:10.0f} entries/s  peak RSS {ours_rss:7.1f} MiB  ({count})")
                    for peer in peers:
                        try:
                            rate, rss, count = measure(peer, uri, str(pki.root), f"{PEOPLE},{BASE_DN}",
                                                       slapd.admin_password)
                        except RuntimeError as failure:
                            print(f"    {peer:18} not available ({failure})")
                            continue
                        print(f"    {peer:18} {rate:10.0f} entries/s  peak RSS {rss:7.1f} MiB  ({count})  "
                              f"ours/peer: speed {ours_rate / rate:5.2f}x, RSS {ours_rss / rss:5.2f}x", flush=True)
        finally:
            slapd.stop()


BENCHMARKS = [Benchmark("paged search", None, custom_report=report)]

if __name__ == "__main__":
    report(BENCHMARKS[0], None, [int(size) for size in sys.argv[1:]] or None)
