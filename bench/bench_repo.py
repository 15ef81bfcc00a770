"""A 20,000-entry repository index (about 24 MB) parsed and filtered by its signers in both forms,
beside apt_pkg.TagFile with a dict filter (Deb822 printed for reference); then keyword,
expression and newest-only searches beside Python comprehensions over the parsed dicts."""
import random
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness import BUILD, ROOT, Benchmark

TOOL = BUILD / "bench" / "rz_repo_bench"
ENTRIES = 20000
REPEAT = 3
SEARCHES = 30


def _make_cache():
    work = Path(tempfile.mkdtemp(prefix="rz-bench-repo-"))
    subprocess.run(["/usr/bin/python3", str(ROOT / "tests/python/pki.py"), str(work / "pki")], check=True)
    pki = work / "pki"
    (work / "signers").mkdir()
    shutil.copy(pki / "root.crt", work / "signers")
    ssl = work / ".PackagesContent" / "ssl"
    ssl.mkdir(parents=True)
    for name in ("intermediate", "code_signing", "expired", "stranger"):
        shutil.copy(pki / f"{name}.crt", ssl)
    fingerprints = {name: (pki / f"{name}.sha256").read_text().strip() for name in ("code_signing", "expired", "stranger")}
    rng = random.Random(7)
    words = ["deploy", "agent", "tool", "office", "driver", "update", "firewall", "browser"]
    records = []
    for i in range(ENTRIES):
        signer = "code_signing" if i % 10 < 7 else "expired" if i % 10 < 9 else "stranger"
        text = " ".join(rng.choice(words) for _ in range(120))
        records.append(
            f"package: pkg-{i // 4}\nversion: {rng.randint(1, 30)}.{rng.randint(0, 99)}-{i % 4 + 1}\n"
            f"architecture: all\nsection: base\npriority: optional\nname: Package {i}\npackage_uuid: pkg-{i} \n"
            f"maintainer: Team <team@example.org>\ndescription: {text[:250]}\n {text[250:450]}\n"
            f"description_fr: {text[:200]}\ndepends: pkg-{max(0, i - 1)}\ntarget_os: windows\n"
            f"md5sum: {rng.getrandbits(128):032x}\nsize: {rng.randint(1000, 10**8)}\n"
            f"filename: pkg-{i}_1.0_all.pelk\nsigner: {signer}\nsigner_fingerprint: {fingerprints[signer]}\n"
            f"signature: {rng.getrandbits(1376):0344x}\nsignature_date: 2024-01-31T10:20:30\n\n")
    (work / ".PackagesContent" / "Packages").write_text("".join(records), encoding="utf-8")
    trusted = {fingerprints["code_signing"], fingerprints["expired"]}
    return work, trusted


def _peer_parse(index, trusted_fingerprints):
    code = ("import apt_pkg, sys, time\n"
            "def peak():\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
            "trusted = set(sys.argv[2:])\n"
            "before = peak(); start = time.perf_counter()\n"
            "with apt_pkg.TagFile(sys.argv[1]) as tags:\n"
            "    records = [{k.strip(): t.get(k.strip()) for k in t.keys()} for t in tags]\n"
            "kept = [r for r in records if r.get('signer_fingerprint') in trusted]\n"
            "print(len(kept), time.perf_counter() - start, before, peak())\n")
    out = subprocess.run(["/usr/bin/python3", "-c", code, str(index), *trusted_fingerprints],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2]), int(out[3])


def _report(benchmark, r):
    work, trusted = _make_cache()
    index = work / ".PackagesContent" / "Packages"
    try:
        print(f"{benchmark.name:50} index {index.stat().st_size / 1e6:.1f} MB, {ENTRIES} entries")
        out = subprocess.run([str(TOOL), "parse", str(work), str(work / "signers"), str(REPEAT)],
                             check=True, capture_output=True, text=True).stdout.split()
        objects, object_s, documents, doc_s, before, peak = int(out[0]), float(out[1]), int(out[2]), float(out[3]), int(out[4]), int(out[5])
        ours_rate = ENTRIES * REPEAT / object_s
        ours_doc_rate = ENTRIES * REPEAT / doc_s
        ours_rss = (peak - before) / 1024 / (ENTRIES / 10000)
        print(f"{'':50} ours, objects: {ours_rate:12.0f} entries/s ({objects // REPEAT} kept)")
        print(f"{'':50} ours, documents: {ours_doc_rate:10.0f} entries/s ({documents // REPEAT} kept)")
        print(f"{'':50} ours: {ours_rss:.1f} MB RSS per 10,000 entries (both forms held)")
        for form in ("objects", "documents"):
            out = subprocess.run([str(TOOL), "memory", form, str(work), str(work / "signers")],
                                 check=True, capture_output=True, text=True).stdout.split()
            form_rss = (int(out[2]) - int(out[1])) / 1024 / (ENTRIES / 10000)
            print(f"{'':50} ours, {form} alone: {form_rss:.1f} MB RSS per 10,000 entries")
        best = None
        for _ in range(REPEAT):
            kept, seconds, before, peak = _peer_parse(index, trusted)
            best = seconds if best is None else min(best, seconds)
        peer_rate = ENTRIES / best
        print(f"{'':50} apt_pkg.TagFile + filter: {peer_rate:10.0f} entries/s ({kept} kept), "
              f"{(peak - before) / 1024 / (ENTRIES / 10000):.1f} MB RSS per 10,000 entries")
        print(f"{'':50} ratio objects/apt_pkg {ours_rate / peer_rate:.2f}x, documents/apt_pkg {ours_doc_rate / peer_rate:.2f}x")
        try:
            from debian.deb822 import Deb822
            start = time.perf_counter()
            with open(index, "rb") as f:
                records = [dict(p) for p in Deb822.iter_paragraphs(f, use_apt_pkg=False)]
            print(f"{'':50} Deb822 (reference): {len(records) / (time.perf_counter() - start):10.0f} entries/s")
        except ImportError as missing:
            print(f"{'':50} Deb822: not available ({missing})")

        out = subprocess.run([str(TOOL), "search", str(work), str(SEARCHES)],
                             check=True, capture_output=True, text=True).stdout.split()
        ours = [(int(out[i]), float(out[i + 1]), float(out[i + 2]), float(out[i + 3])) for i in range(0, 12, 4)]
        import apt_pkg
        with apt_pkg.TagFile(str(index)) as tags:
            dicts = [{k.strip(): t.get(k.strip()) for k in t.keys()} for t in tags]

        def text(d):
            return " ".join(d.get(k, "") for k in ("package_uuid", "package", "name", "version", "description",
                                                   "_localized_description"))

        def newest(ds):
            best = {}
            for d in ds:
                key = (d.get("package"), d.get("target_os"), d.get("architecture"), d.get("locale"), d.get("maturity"))
                if key not in best or apt_pkg.version_compare(d["version"], best[key]["version"]) > 0:
                    best[key] = d
            return list(best.values())

        pattern = re.compile("^pkg-1[0-9]*7 ", re.I)
        peers = [lambda: [d for d in dicts if "OFFICE DRIVER" in text(d).upper()],
                 lambda: [d for d in dicts if pattern.search(text(d))],
                 lambda: newest(dicts)]
        for label, (found, p50, p95, first), peer in zip(("keyword", "expression", "newest only"), ours, peers):
            samples = []
            for _ in range(SEARCHES):
                start = time.perf_counter()
                peer_found = len(peer())
                samples.append(time.perf_counter() - start)
            samples.sort()
            pp50, pp95 = samples[len(samples) // 2] * 1e6, samples[len(samples) * 95 // 100] * 1e6
            print(f"{'':50} search {label}: ours p50 {p50:9.0f} us p95 {p95:9.0f} us ({found}); "
                  f"Python p50 {pp50:9.0f} us p95 {pp95:9.0f} us ({peer_found}); p50 ratio {pp50 / p50:.1f}x, "
                  f"p95 ratio {pp95 / p95:.1f}x; our first call {first:.0f} us")
    finally:
        shutil.rmtree(work, ignore_errors=True)


BENCHMARKS = [
    Benchmark("repository index parse, filter and search", None, custom_report=_report),
]
