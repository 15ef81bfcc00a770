"""pelkserver_request: one small GET per call over loopback HTTPS (nginx), a new connection each
call as the function makes its server object per call (the TLS session of the call before is
resumed), against requests.get doing the same (a full handshake each time). The CA is once a
one-certificate file (the test root) and once the system bundle with the test root added; both
sides read the same file. Prints calls/s, p50 and p99 of each, and the ratios."""
import shutil
import sys
import tempfile
from pathlib import Path

from harness import ROOT, Benchmark, latencies

sys.path.insert(0, str(ROOT / "tests"))
from peers.certs import make_pki  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402

SECONDS = 2.0
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")




def _ours(r, ini):
    def get():
        reply = r.pelkserver_request(str(ini), "small.txt")
        assert reply["http_status"] == 200, reply
    return get


def _requests(url, ca):
    import requests

    def get():
        reply = requests.get(url, verify=str(ca))
        assert reply.status_code == 200
    return get


def _report(benchmark, r):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        pki = make_pki(work / "pki")
        nginx = start_nginx(work / "nginx", pki)
        try:
            (nginx.root / "small.txt").write_text('{"success": true}')
            system = work / "system-and-test-root.crt"
            shutil.copyfile(SYSTEM_BUNDLE, system)
            with system.open("a") as bundle:
                bundle.write(pki.root.read_text())
            for ca_name, ca in [("one-certificate CA file", pki.root), ("system bundle", system)]:
                ini = work / f"pelk-get-{ca.stem}.ini"
                ini.write_text(f"[global]\npelk_server={nginx.url('', 'https').rstrip('/')}\nverify_cert={ca}\n")
                figures = {"ours": latencies(_ours(r, ini), SECONDS)}
                try:
                    figures["requests.get"] = latencies(_requests(nginx.url("small.txt"), ca), SECONDS)
                except ImportError as missing:
                    print(f"{'':50} requests: not available ({missing})")
                name = f"{benchmark.name}, {ca_name}"
                for peer, (calls, p50, p99) in figures.items():
                    print(f"{name:50} {peer:12} {calls:8.0f} calls/s  p50 {p50:8.1f} us  p99 {p99:8.1f} us")
                if "requests.get" in figures:
                    ours, peer = figures["ours"], figures["requests.get"]
                    print(f"{'':50} ratio ours/requests: calls/s x{ours[0] / peer[0]:.2f}, "
                          f"p99 x{ours[2] / peer[2]:.2f} (lower is better)")
        finally:
            nginx.stop()


BENCHMARKS = [Benchmark("pelkserver_request small GET", ours=None, custom_report=_report)]
