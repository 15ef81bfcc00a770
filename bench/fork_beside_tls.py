"""Children forked beside threads that download over HTTPS all the while: how many hang in their own
first TLS work (an LDAPS bind or an HTTPS download, in turns). Each child gets SECONDS to end; one
still running then is counted as hung, its threads' stacks are taken by gdb (the first hung child's
are printed) and it is killed. Not a test and not part of `make bench`: it takes minutes.

Usage: python3 bench/fork_beside_tls.py [BUILD_DIR] [CHILDREN] [SECONDS]"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from peers.certs import make_pki  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402
from peers.slapd import Slapd  # noqa: E402

CHILDREN = """
import os, signal, subprocess, sys, threading, time
build, url, ca, port, dn, password, folder, children, seconds = sys.argv[1:10]
sys.path.insert(0, build)
import rizazovuraze as r

def download(name):
    r.pelkwget(url, os.path.join(folder, name), verify_cert=ca, use_peer_cache=False)

def bind():
    settings = r.pyldap.PyLdapClientSettings(target_host="127.0.0.1", target_port=port, username=dn,
                                             password=password, tls=True)
    return r.pyldap.PyLdapClient(settings, ca_certificates_file=ca).bind()

def keep_downloading(n):
    while True:
        download(f"thread-{n}")

for n in range(3):
    threading.Thread(target=keep_downloading, args=(n,), daemon=True).start()
hung, failed, stacks = [], 0, None
for child in range(int(children)):
    pid = os.fork()
    if pid == 0:
        try:
            ok = bind() if child % 2 else download(f"child-{os.getpid()}") is None
        except BaseException as error:
            print(f"child {child}: {error!r}", file=sys.stderr, flush=True)
            ok = False
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + float(seconds)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += status != 0
            break
        if time.monotonic() > deadline:
            hung.append(("download", "bind")[child % 2])
            if stacks is None:
                stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                        capture_output=True, text=True, timeout=120).stdout
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.005)
print(f"hung {len(hung)} / {children} (downloads {hung.count('download')}, binds {hung.count('bind')}); "
      f"failed {failed}", flush=True)
if stacks:
    print("where the first hung child waits:")
    print("\\n".join(line for line in stacks.splitlines() if line.startswith(("#", "Thread"))))
os._exit(0)
"""


def main(argv):
    build = Path(argv[0] if argv else ROOT / "build").resolve()
    children = argv[1] if len(argv) > 1 else "600"
    seconds = argv[2] if len(argv) > 2 else "10"
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        pki = make_pki(scratch / "pki")
        nginx = start_nginx(scratch / "nginx", pki)
        slapd = Slapd(scratch / "slapd", pki)
        try:
            (nginx.root / "file").write_bytes(b"x" * 2048)
            base = scratch / "base"
            subprocess.run([str(ROOT / "scripts" / "prepare-basedir.sh"), str(base), sys.executable], check=True)
            environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
            environment["PELKBASEDIR"] = str(base)
            dn, password = slapd.users["alice"]
            folder = scratch / "downloads"
            folder.mkdir()
            # The children's own failures are told; the downloads' progress lines are not.
            run = subprocess.run([sys.executable, "-c", CHILDREN, str(build), nginx.url("file"), str(pki.root),
                                  str(slapd.ldaps_port), dn, password, str(folder), children, seconds],
                                 env=environment, check=True, capture_output=True, text=True)
            told = [line for line in run.stdout.splitlines() if line.startswith(("hung ", "where ", "#", "Thread"))]
            failures = [line for line in run.stderr.splitlines() if line.startswith("child ")]
            print("\n".join(told + failures[:5]))
        finally:
            slapd.stop()
            nginx.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
