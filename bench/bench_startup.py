"""Import time of the module in a fresh interpreter, beside a bare interpreter start."""
import os
import subprocess
import sys

from harness import ROOT, Benchmark

BUILD = os.environ.get("RZ_BUILD_DIR", str(ROOT / "build"))


def _start(code):
    return lambda r: (lambda: subprocess.run([sys.executable, "-c", code], check=True))


BENCHMARKS = [
    Benchmark("interpreter start + import rizazovuraze",
              _start(f"import sys; sys.path.insert(0, {BUILD!r}); import rizazovuraze"),
              peers={"bare start": _start("pass")}, unit="starts"),
]
