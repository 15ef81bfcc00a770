"""Package files: build + sign + verify of a package of 2,000 files totalling 300 MB, ours (the
native package code, driven by build/bench/rz_package_tool) side by side with a Python reference
doing the same with zipfile, hashlib and cryptography, and with sha256sum over the same files as
the hashing limit. Each run prints its steps' seconds and its peak resident memory."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ROOT, Benchmark

BUILD = Path(os.environ.get("RZ_BUILD_DIR", ROOT / "build"))
DATA = Path(tempfile.gettempdir()) / "rz-bench-packages"
FILES, TOTAL = 2000, 300 << 20
sys.path.insert(0, str(ROOT / "tests" / "python"))

REFERENCE = r"""
import json, os, sys, time, zipfile
sys.path.insert(0, sys.argv[5])
import package_reference as ref
from cryptography.hazmat.primitives import serialization
src, work, chain, key = sys.argv[1:5]
key = serialization.load_pem_private_key(open(key, 'rb').read(), None)
start = time.perf_counter()
package = ref.build(src, os.path.join(work, 'p.pelk'))
build = time.perf_counter() - start
start = time.perf_counter()
ref.sign_archive(package, key, open(chain, 'rb').read())
sign = time.perf_counter() - start
start = time.perf_counter()
unpacked = os.path.join(work, 'unpacked')
zipfile.ZipFile(package).extractall(unpacked)
ref.verify_folder(unpacked)
verify = time.perf_counter() - start
print(json.dumps({'build': build, 'sign': sign, 'verify': verify}))
"""


def make_data():
    """The sources folder (a third text-like, a third random, a third already compressed types),
    and a signing certificate chain with its key; made once and kept in the temporary folder."""
    src = DATA / "src"
    if (DATA / "ready").exists():
        return src
    shutil.rmtree(DATA, ignore_errors=True)
    (src / "PELK").mkdir(parents=True)
    (src / "PELK/control").write_text("package: bench-pkg\nversion: 1.0-1\narchitecture: all\nsection: base\n")
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
    sizes = [rng.randint(1, 2 * TOTAL // FILES) for _ in range(FILES)]
    scale = TOTAL / sum(sizes)
    for i, size in enumerate(sizes):
        size = max(1, int(size * scale))
        kind = i % 3
        folder = src / f"dir{i % 40:02d}" / f"sub{i % 7}"
        folder.mkdir(parents=True, exist_ok=True)
        if kind == 0:
            text = b" ".join(rng.choice(words) for _ in range(size // 5 + 1))[:size]
            (folder / f"file{i}.txt").write_bytes(text)
        elif kind == 1:
            (folder / f"file{i}.bin").write_bytes(os.urandom(size))
        else:
            (folder / f"file{i}.png").write_bytes(os.urandom(size))
    from pki import Pki
    pki = Pki()
    (DATA / "chain.crt").write_bytes(pki.code_signing.pem + pki.intermediate.pem)
    (DATA / "signer.key").write_bytes(pki.code_signing.key_pem())
    (DATA / "root.crt").write_bytes(pki.root.pem)
    (DATA / "ready").write_text("")
    return src


def run(label, command):
    """Runs one process, returning its wall seconds, peak RSS (MiB) and standard output."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, shell=isinstance(command, str))
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    out, err = process.stdout.read().decode(), process.stderr.read().decode()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode:
        raise RuntimeError(f"{label} failed: {err}")
    rss = usage.ru_maxrss / 1024
    steps = json.loads(out) if out.strip().startswith("{") else {}
    detail = "  ".join(f"{k} {v:6.2f} s" for k, v in steps.items())
    print(f"    {label:20} {seconds:6.2f} s  peak RSS {rss:7.1f} MiB  {detail}")
    return seconds


def work_dir():
    path = DATA / "work"
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    return path


def ours(_r):
    src = make_data()

    def step():
        work = work_dir()
        run("ours", [str(BUILD / "bench/rz_package_tool"), str(src), str(work), str(DATA / "chain.crt"),
                     str(DATA / "signer.key"), str(DATA / "root.crt")])
    return step


def reference(_r):
    src = make_data()

    def step():
        work = work_dir()
        run("python reference", [sys.executable, "-c", REFERENCE, str(src), str(work), str(DATA / "chain.crt"),
                                 str(DATA / "signer.key"), str(ROOT / "tests" / "python")])
    return step


def sha256sum(_r):
    src = make_data()

    def step():
        run("sha256sum", f"find {src} -type f -print0 | xargs -0 sha256sum > /dev/null")
    return step


BENCHMARKS = [
    Benchmark("package build + sign + verify (300 MB, 2000 files)", ours,
              {"python": reference, "sha256sum": sha256sum}, units=TOTAL / (1 << 20), unit="MB", seconds=0.1),
]
