#!/bin/bash
# Runs every libFuzzer target of a fuzz build folder for the same number of seconds, several at
# once: half as many as there are cores (at least one), so that the whole run takes about
# (targets / parallel) x seconds instead of targets x seconds.
#
#   scripts/run-fuzzers.sh <fuzz build folder> <seconds> [<seed corpus root>]
#
# Each target <name>_fuzzer grows its own corpus in <build>/corpus/<name>, seeded from
# <seed root>/<name> when that exists, and writes <build>/<name>-fuzz.log; a crashing input is kept
# as <build>/<name>-crash-.... A target that fails is reported with the tail of its log and fails
# the run; each one that passes prints its "Done" and peak-memory lines.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 <fuzz build folder> <seconds> [<seed corpus root>]" >&2
  exit 2
fi
build=$1
seconds=$2
seeds=${3:-}
case $seconds in '' | *[!0-9]*) echo "seconds must be a whole number: $seconds" >&2; exit 2 ;; esac

shopt -s nullglob
targets=("$build"/tests/fuzz/*_fuzzer)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz" >&2
  exit 1
fi
parallel=$(( $(nproc) / 2 ))
[ "$parallel" -ge 1 ] || parallel=1
echo "fuzzing ${#targets[@]} targets for $seconds s each, $parallel at a time"

declare -A names=()  # running pid -> target name
failed=()

# Stops the targets still running when the run is interrupted or a step of this script fails.
stop_running() {
  local pid
  for pid in "${!names[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_running EXIT

start() {
  local fuzzer=$1 name
  name=$(basename "$fuzzer" _fuzzer)
  mkdir -p "$build/corpus/$name"
  local corpora=("$build/corpus/$name")
  if [ -n "$seeds" ] && [ -d "$seeds/$name" ]; then corpora+=("$seeds/$name"); fi
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$name-" \
    "${corpora[@]}" >"$build/$name-fuzz.log" 2>&1 &
  names[$!]=$name
}

# Waits for the next target to end and reports it.
finish_one() {
  local pid status=0
  wait -n -p pid || status=$?
  local name=${names[$pid]}
  unset "names[$pid]"
  local log="$build/$name-fuzz.log"
  if [ "$status" -eq 0 ]; then
    echo "== $name: passed"
    grep -E '^(Done|stat::peak)' "$log" || true
  else
    echo "== $name: FAILED (exit $status), last lines of $log:"
    tail -n 60 "$log"
    failed+=("$name")
  fi
}

for fuzzer in "${targets[@]}"; do
  while [ ${#names[@]} -ge "$parallel" ]; do finish_one; done
  start "$fuzzer"
done
while [ ${#names[@]} -gt 0 ]; do finish_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} targets"
