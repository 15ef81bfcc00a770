"""pelkjsonloads and pelkjsondumps beside Python's json, ujson and orjson, on a 1 MB index-like
document (MB/s) and on a 100-byte document (calls/s); pelkjsondumps also on 1 MB of records whose
texts go beyond Latin-1 and on 1 MB of records with texts of a few kilobytes.

Debian's python3 has no orjson. When this interpreter lacks it, the same benchmarks run a second
time under another CPython of the same version that has it (pyenv's), which loads the same module
build: ours and orjson are then measured in one process, so their ratio holds."""
import glob
import json
import os
import random
import subprocess
import sys

from harness import Benchmark


def _entry(rng, i):
    return {
        "package": f"tis-package-{i}",
        "version": f"{rng.randint(0, 20)}.{rng.randint(0, 99)}.{rng.randint(0, 999)}-{rng.randint(1, 40)}",
        "architecture": rng.choice(["all", "x64", "x86"]),
        "maturity": rng.choice(["PROD", "BETA", "DEV"]),
        "size": rng.randint(1000, 10**9),
        "installed": rng.random() < 0.5,
        "signer": None,
        "score": round(rng.random() * 100, 3),
        "depends": [f"dep-{rng.randint(0, 500)}" for _ in range(rng.randint(0, 4))],
        "description": "Paquet de déploiement n°%d: installe et configure l'application" % i,
        "target_os": {"name": "debian", "min": [11, rng.randint(0, 9)]},
    }


# Words beyond ASCII: Latin-1 ones (a str of one byte per character) and ones beyond Latin-1
# (two bytes per character in the str, three in UTF-8), the kinds a str may have.
_WORDS = ["bé", "déjà", "naïve", "✓", "→ suivant", "état", "Größe", "日本語", "ok", "done"]


def _non_ascii_entry(rng, i):
    def phrase(count):
        return " ".join(rng.choice(_WORDS) for _ in range(count))
    return {
        "nom": f"paquet-{i}-{rng.choice(_WORDS)}",
        "état": rng.choice(["installé", "à jour", "✓", "✗ échec"]),
        "résumé": phrase(rng.randint(3, 12)),
        "tags": [rng.choice(_WORDS) for _ in range(rng.randint(0, 4))],
        "taille": rng.randint(1000, 10**9),
        "éditeur": rng.choice(["Société Générale", "Ville de Besançon", "Zürich AG", "東京"]),
    }


_LOG_WORDS = ["install", "the", "package", "from", "repository", "version", "updated", "files", "ok",
              "configured", '"quoted"', "C:\\Program Files", "done\t"]


def _long_entry(rng, i):
    # Texts of a few kilobytes, as descriptions and logs are: mostly plain, with line breaks,
    # quotes and tabs to escape, some of them beyond ASCII.
    lines = []
    for _ in range(rng.randint(20, 80)):
        line = " ".join(rng.choice(_LOG_WORDS) for _ in range(rng.randint(4, 14)))
        if rng.random() < 0.3:
            line += " " + rng.choice(_WORDS)
        lines.append(line)
    return {"id": i, "log": "\n".join(lines), "summary": lines[0]}


def _records(make, seed=1):
    rng = random.Random(seed)
    entries, size, i = [], 0, 0
    while size < 1_050_000:
        entry = make(rng, i)
        entries.append(entry)
        size += len(json.dumps(entry, ensure_ascii=False).encode()) + 1
        i += 1
    return entries


LARGE = _records(_entry)
LARGE_TEXT = json.dumps(LARGE, ensure_ascii=False, separators=(",", ":"))
LARGE_MB = len(LARGE_TEXT.encode()) / 1e6
# The first large documents a process builds grow the interpreter's memory arenas; whichever
# candidate ran first would pay for that, so the process is warmed up before any is timed.
for _ in range(20):
    json.loads(LARGE_TEXT)

NON_ASCII = _records(_non_ascii_entry)
LONG_TEXTS = _records(_long_entry)


def _mb(data):
    return len(json.dumps(data, ensure_ascii=False, separators=(",", ":")).encode()) / 1e6


SMALL = {"package": "tis-7zip", "version": "23.1.0-2", "size": 1573120, "installed": True, "deps": ["a"]}
SMALL_TEXT = json.dumps(SMALL, separators=(",", ":"))


def _ujson():
    import ujson
    return ujson


def _orjson():
    import orjson
    return orjson


def _loads_peers(text):
    return {
        "json": lambda r: lambda: json.loads(text),
        "ujson": lambda r: (lambda u: lambda: u.loads(text))(_ujson()),
        "orjson": lambda r: (lambda o: lambda: o.loads(text))(_orjson()),
    }


def _dumps_peers(data):
    return {
        "json": lambda r: lambda: json.dumps(data, ensure_ascii=False, separators=(",", ":")),
        "ujson": lambda r: (lambda u: lambda: u.dumps(data, ensure_ascii=False))(_ujson()),
        "orjson": lambda r: (lambda o: lambda: o.dumps(data))(_orjson()),
    }


BENCHMARKS = [
    Benchmark(f"pelkjsonloads {LARGE_MB:.1f} MB document", lambda r: lambda: r.pelkjsonloads(LARGE_TEXT),
              peers=_loads_peers(LARGE_TEXT), units=LARGE_MB, unit="MB", seconds=2.0),
    Benchmark(f"pelkjsondumps {LARGE_MB:.1f} MB document", lambda r: lambda: r.pelkjsondumps(LARGE),
              peers=_dumps_peers(LARGE), units=LARGE_MB, unit="MB", seconds=2.0),
    *[Benchmark(f"pelkjsondumps {_mb(shape):.1f} MB {name}", lambda r, shape=shape: lambda: r.pelkjsondumps(shape),
                peers=_dumps_peers(shape), units=_mb(shape), unit="MB", seconds=2.0)
      for name, shape in (("records beyond ASCII", NON_ASCII), ("long texts", LONG_TEXTS))],
    Benchmark(f"pelkjsonloads {len(SMALL_TEXT)}-byte document", lambda r: lambda: r.pelkjsonloads(SMALL_TEXT),
              peers=_loads_peers(SMALL_TEXT)),
    Benchmark(f"pelkjsondumps {len(SMALL_TEXT)}-byte document", lambda r: lambda: r.pelkjsondumps(SMALL),
              peers=_dumps_peers(SMALL)),
]


def _interpreter_with_orjson():
    try:
        import orjson  # noqa: F401
        return None
    except ImportError:
        pass
    if os.environ.get("RZ_BENCH_ORJSON_CHILD"):
        return None
    version = "%d.%d" % sys.version_info[:2]
    for python in sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}*/bin/python{version}"))):
        if subprocess.run([python, "-c", "import orjson"], capture_output=True).returncode == 0:
            return python
    return None


def _report_under(python):
    def report(benchmark, r):
        print(f"{benchmark.name}:", flush=True)
        env = dict(os.environ, RZ_BENCH_ORJSON_CHILD="1")
        run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
        subprocess.run([python, run, os.path.basename(__file__)], env=env, check=False)
    return report


_ORJSON_PYTHON = _interpreter_with_orjson()
if _ORJSON_PYTHON:
    BENCHMARKS.append(Benchmark(f"the same under {_ORJSON_PYTHON} (with orjson)", lambda r: None,
                                custom_report=_report_under(_ORJSON_PYTHON)))
