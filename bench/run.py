"""Benchmark runner: runs every bench/bench_*.py and prints, per benchmark, our figure, the peer's
figure measured in the same run and their ratio. Not a test: nothing here passes or fails.

A benchmark module defines `BENCHMARKS`, a list of `Benchmark` objects (see bench/harness.py).
Run one file with `make bench BENCH=bench_json.py`, all with `make bench`."""
import importlib.util
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import import_module, report  # noqa: E402


def main(argv):
    r = import_module()
    wanted = set(argv) or None
    files = sorted(p for p in HERE.glob("bench_*.py") if not wanted or p.name in wanted)
    if not files:
        print("no benchmarks yet")
    for path in files:
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(f"\n# {path.name}")
        for benchmark in module.BENCHMARKS:
            report(benchmark, r)


if __name__ == "__main__":
    main(sys.argv[1:] or ([os.environ["BENCH"]] if os.environ.get("BENCH") else []))
