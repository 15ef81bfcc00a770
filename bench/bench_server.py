"""Small GETs over loopback HTTPS (nginx serving a 17-byte file) on one kept connection: a C++
loop on one server object beside requests.Session().get, both against the same nginx."""
import shutil
import subprocess
import sys
import tempfile
import time

from harness import BUILD, ROOT, Benchmark

TOOL = BUILD / "bench" / "rz_server_bench"
SECONDS = 3.0


def _report(benchmark, r):
    sys.path.insert(0, str(ROOT / "tests"))
    from peers.certs import make_pki
    from peers.nginx import start_nginx
    work = tempfile.mkdtemp(prefix="rz-bench-server-")
    nginx = None
    try:
        pki = make_pki(f"{work}/pki")
        nginx = start_nginx(f"{work}/nginx", pki)
        (nginx.root / "hello.txt").write_text("hello from nginx\n")
        server_url = f"https://127.0.0.1:{nginx.https_port}"
        out = subprocess.run([str(TOOL), server_url, str(pki.bundle), "hello.txt", str(SECONDS)],
                             check=True, capture_output=True, text=True).stdout.split()
        ours = int(out[0]) / float(out[1])

        import requests
        session = requests.Session()
        url = f"{server_url}/hello.txt"
        session.get(url, verify=str(pki.bundle))
        calls, start = 0, time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            session.get(url, verify=str(pki.bundle)).raise_for_status()
            calls += 1
        peer = calls / (time.perf_counter() - start)
        print(f"{benchmark.name:50} ours {ours:14.1f} calls/s ({1000 / ours:.3f} ms per call)")
        print(f"{'':50} {'Session.get':12} {peer:14.1f} calls/s ({1000 / peer:.3f} ms per call)  "
              f"ratio ours/peer {ours / peer:6.2f}")
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


BENCHMARKS = [Benchmark("server object: small GETs on one connection", None, custom_report=_report)]
