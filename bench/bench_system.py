"""PE properties over 200+ executables (mingw builds and, when the archive is reachable, Debian's
signed EFI binaries) and over one 50 MB executable, beside pefile with fast_load plus its resource
directory; and the system summary beside psutil gathering the same facts."""
import getpass
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

from harness import ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests" / "python"))

import pe_fixtures  # noqa: E402

FOLDER = Path(tempfile.mkdtemp(prefix="rz-bench-pe-"))
COUNT = 200


def _efi_files():
    found = []
    for package in ("shim-signed", "grub-efi-amd64-signed"):
        if subprocess.run(["apt-get", "download", package], cwd=FOLDER, capture_output=True).returncode:
            continue
        for deb in FOLDER.glob(f"{package}_*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(FOLDER / package)], check=True)
        found += [p for p in (FOLDER / package).rglob("*.efi*") if p.is_file() and not p.is_symlink()]
    return found


def _big_exe():
    source = FOLDER / "big.c"
    source.write_text("char big[50 << 20] = {1};\nint main(void) { return big[7]; }\n")
    target = FOLDER / "big.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-o", str(target), str(source),
                    str(FOLDER / "version-x64.o")], check=True)
    return target


BUILT = pe_fixtures.build(FOLDER)
SOURCES = list(BUILT.values()) + _efi_files()
FILES = []
for i in range(COUNT):
    copy = FOLDER / "set" / f"{i:03}-{SOURCES[i % len(SOURCES)].name}"
    copy.parent.mkdir(exist_ok=True)
    shutil.copy(SOURCES[i % len(SOURCES)], copy)
    FILES.append(str(copy))
BIG = str(_big_exe())


def ours_pe(files):
    def factory(r):
        return lambda: [r.get_pefile_properties(f) for f in files]
    return factory


def pefile_pe(files):
    def factory(r):
        import pefile
        resources = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]

        def work():
            for f in files:
                pe = pefile.PE(f, fast_load=True)
                pe.parse_data_directories(directories=[resources])
                pe.close()
        return work
    return factory


def ours_summary(r):
    return r.system_infos_summary


def psutil_summary(r):
    import psutil

    def work():
        process = psutil.Process()
        with open("/proc/cpuinfo") as cpuinfo:
            model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), "")
        return {
            "host": socket.gethostname(), "user": getpass.getuser(), "os": platform.platform(),
            "os_version_short": platform.release(), "cpu": model, "cpu_logical_cores": psutil.cpu_count(),
            "cpu_cores": psutil.cpu_count(logical=False), "processcpu": process.cpu_times(),
            "processmem": process.memory_info(), "system_memory": psutil.virtual_memory(),
            "swap": psutil.swap_memory(),
            "disk": [(p.mountpoint, psutil.disk_usage(p.mountpoint)) for p in psutil.disk_partitions()],
        }
    return work


BENCHMARKS = [
    Benchmark(f"get_pefile_properties, {COUNT} PE files", ours_pe(FILES), units=COUNT, unit="files",
              peers={"pefile": pefile_pe(FILES)}),
    Benchmark(f"get_pefile_properties, one {os.path.getsize(BIG) >> 20} MB file", ours_pe([BIG]), unit="files",
              peers={"pefile": pefile_pe([BIG])}),
    Benchmark("system_infos_summary", ours_summary, peers={"psutil": psutil_summary}),
]
