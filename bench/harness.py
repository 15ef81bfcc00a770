"""Shared pieces of the benchmarks: importing the module and timing ours against a peer."""
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parents[1]
# Where the build to measure is, with its native drivers in bench/.
BUILD = Path(os.environ.get("RZ_BUILD_DIR", str(ROOT / "build")))


def peak_rss_mib():
    """This process's own peak RSS. A parent's wait4 figure is no good for a child started by
    vfork: the kernel folds the parent's peak into the child's when the child execs."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024


def import_module():
    saved = list(sys.path)
    sys.path.insert(0, os.environ.get("RZ_BUILD_DIR", str(ROOT / "build")))
    try:
        import rizazovuraze
    finally:
        sys.path[:] = saved
    return rizazovuraze


@dataclass
class Benchmark:
    """`ours(r)` and each peer return a callable that does one unit of work; `units` says how
    much one call does (bytes, documents, calls) and `unit` names it."""
    name: str
    ours: Callable
    peers: dict = field(default_factory=dict)  # peer name -> factory(r) of a callable
    units: float = 1.0
    peer_units: dict = field(default_factory=dict)  # peer name -> units of one call, when not `units`
    unit: str = "calls"
    seconds: float = 1.0
    higher_is_better: bool = True
    # A benchmark that measures more than a rate (CPU time, memory) prints its own report.
    custom_report: Optional[Callable] = None


def _time_calls(work: Callable, seconds: float, samples: list) -> None:
    """Appends the time in ns of each call of `work` made over `seconds`."""
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        before = time.perf_counter_ns()
        work()
        samples.append(time.perf_counter_ns() - before)


def _summary(samples: list):
    samples.sort()
    return len(samples) / (sum(samples) / 1e9), samples[len(samples) // 2] / 1e3, samples[int(len(samples) * 0.99)] / 1e3


def latencies(work: Callable, seconds: float):
    """(calls per second, p50 us, p99 us) of `work`, timed call by call over `seconds` after one
    warm-up call."""
    work()
    samples: list = []
    _time_calls(work, seconds, samples)
    return _summary(samples)


def _in_turns(works: dict, seconds: float, turns: int, take: Callable) -> None:
    """Calls take(name, work, turn_seconds) for each of `works` in rotation, `turns` times, after one
    warm-up call of each: a change in the machine's load falls on all of them alike."""
    for work in works.values():
        work()
    for _ in range(turns):
        for name, work in works.items():
            take(name, work, seconds / turns)


def interleaved_latencies(works: dict, seconds: float, turns: int = 10) -> dict:
    """latencies() of each of `works` (name -> callable), each timed in `turns` short turns taken
    in rotation with the others."""
    samples = {name: [] for name in works}
    _in_turns(works, seconds, turns, lambda name, work, turn: _time_calls(work, turn, samples[name]))
    return {name: _summary(taken) for name, taken in samples.items()}


def interleaved_rates(works: dict, units: dict, seconds: float, turns: int = 20) -> dict:
    """The best rate (units per second) of each of `works` (name -> callable doing units[name] per
    call) over `turns` turns taken in rotation with the others: a neighbour's burst of load slows
    some turns of each, and the best turn is the one it left alone."""
    best = {name: 0.0 for name in works}

    def take(name, work, turn):
        count, start = 0, time.perf_counter()
        while True:
            work()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= turn:
                best[name] = max(best[name], count * units[name] / elapsed)
                return

    _in_turns(works, seconds, turns, take)
    return best


def machine_load() -> str:
    """The load averages and the number of cores, to print beside figures taken on a shared machine."""
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}/{five:.1f} on {len(os.sched_getaffinity(0))} cores"


def report(benchmark: Benchmark, r) -> None:
    if benchmark.custom_report:
        benchmark.custom_report(benchmark, r)
        return
    # Ours and every peer take turns, so that their ratio holds on a machine whose load changes.
    works, units, missing = {"ours": benchmark.ours(r)}, {"ours": benchmark.units}, {}
    for peer_name, factory in benchmark.peers.items():
        try:
            works[peer_name] = factory(r)
            units[peer_name] = benchmark.peer_units.get(peer_name, benchmark.units)
        except ImportError as error:
            missing[peer_name] = error
    rates = interleaved_rates(works, units, benchmark.seconds * len(works))
    ours = rates.pop("ours")
    print(f"{benchmark.name:50} ours {ours:14.1f} {benchmark.unit}/s  (best turn, {machine_load()})")
    for peer_name in benchmark.peers:
        if peer_name in missing:
            print(f"{'':50} {peer_name}: not available ({missing[peer_name]})")
            continue
        peer = rates[peer_name]
        print(f"{'':50} {peer_name:12} {peer:14.1f} {benchmark.unit}/s  ratio ours/peer {ours / peer:6.2f}")
