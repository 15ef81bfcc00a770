"""Reading a 5,000-entry package index (about 5 MB of control records) into documents, beside
python3-debian's Deb822.iter_paragraphs on the same file; peak memory of each printed once."""
import random
import subprocess
import sys
import tempfile
from pathlib import Path

from harness import BUILD, Benchmark

TOOL = BUILD / "bench" / "control_records_tool"
ENTRIES = 5000
# Readings per call: ours runs in a program of its own, so it reads the index enough times for the
# program's start to weigh nothing; the peer reads it in this process.
REPEAT = 100
PEER_REPEAT = 10


def _make_index():
    rng = random.Random(5)
    lines = []
    for i in range(ENTRIES):
        words = " ".join(rng.choice(["deploy", "agent", "tool", "office", "driver", "update"]) for _ in range(60))
        lines.append(
            f"package: tis-package-{i}\nversion: {rng.randint(1, 30)}.{rng.randint(0, 99)}.{rng.randint(0, 9)}-{rng.randint(1, 40)}\n"
            f"architecture: all\nsection: base\npriority: optional\nname: Package {i}\n"
            f"categories: Utilities,Office\nmaintainer: Team <team@example.org>\n"
            f"description: {words[:120]}\n {words[120:240]}\n {words[240:]}\n"
            f"description_fr: {words[:200]}\ndepends: tis-package-{max(0, i - 1)},tis-package-{max(0, i - 2)}\n"
            f"target_os: windows\nlicence: GPL\nmd5sum: {rng.getrandbits(128):032x}\n"
            f"sha256: {rng.getrandbits(256):064x}\nsize: {rng.randint(1000, 10**8)}\ninstalled_size: {rng.randint(0, 10**9)}\n"
            f"filename: tis-package-{i}_1.0_all.pelk\nsigner: Example Signer\n"
            f"signer_fingerprint: {rng.getrandbits(256):064x}\nsignature_date: 2024-01-31T10:20:30\n\n")
    path = Path(tempfile.gettempdir()) / "rz-bench-Packages"
    path.write_text("".join(lines), encoding="utf-8")
    return path


INDEX = _make_index()


def _ours(r):
    def run():
        subprocess.run([str(TOOL), str(INDEX), str(REPEAT)], check=True, capture_output=True)
    out = subprocess.run([str(TOOL), str(INDEX), "1"], check=True, capture_output=True, text=True).stdout.split()
    print(f"{'':50} index {INDEX.stat().st_size / 1e6:.1f} MB; ours: peak RSS {int(out[3]) / 1024:.1f} MB, "
          f"{(int(out[3]) - int(out[2])) / 1024:.1f} MB for the text and its documents")
    return run


def _deb822(r):
    from debian.deb822 import Deb822  # noqa: F401 (ImportError reported by the harness)
    code = ("from debian.deb822 import Deb822\n"
            "def peak():\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
            "before = peak()\n"
            f"with open({str(INDEX)!r}, 'rb') as f:\n"
            "    records = [dict(p) for p in Deb822.iter_paragraphs(f, use_apt_pkg=False)]\n"
            "after = peak()\n"
            "print(len(records), before, after)\n")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    print(f"{'':50} Deb822: peak RSS {int(out[2]) / 1024:.1f} MB, {(int(out[2]) - int(out[1])) / 1024:.1f} MB for the records")

    def run():  # the work of ours: the file read and parsed into one mapping per record
        for _ in range(PEER_REPEAT):
            with open(INDEX, "rb") as f:
                records = [dict(p) for p in Deb822.iter_paragraphs(f, use_apt_pkg=False)]
            assert len(records) == ENTRIES
    return run


BENCHMARKS = [
    Benchmark("package index into documents (5,000 entries)", _ours,
              peers={"Deb822": _deb822}, units=ENTRIES * REPEAT, peer_units={"Deb822": ENTRIES * PEER_REPEAT},
              unit="entries", seconds=2.0),
]
