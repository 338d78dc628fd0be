#!/usr/bin/env bash
# Whole-process cost: console-user-check against a minimal C program that
# spawns the same children the same way. Runs each many times, interleaved
# by hyperfine when it is installed (Debian: hyperfine), else by a plain loop.
# Usage: bench/compare.sh [runs]     (BUILD_DIR picks the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
build=${BUILD_DIR:-build-release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCUC_BENCHMARKS=ON -DCUC_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target console-user-check minimal_check >/dev/null
tool="$build/console-user-check"
floor="$build/bench/minimal_check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if command -v hyperfine >/dev/null; then
  # hyperfine runs one command's runs, then the other's: once in each order,
  # so that a drift of the machine hits both alike. -i: the answer may be
  # exit status 49, which is no failure here.
  hyperfine -N -i --warmup 50 --runs "$runs" --export-json "$work/first.json" "$tool" "$floor" >&2
  hyperfine -N -i --warmup 50 --runs "$runs" --export-json "$work/second.json" "$floor" "$tool" >&2
  python3 - "$work/first.json" "$work/second.json" <<'PY'
import json, sys
first, second = (json.load(open(path))["results"] for path in sys.argv[1:])
tool = [first[0], second[1]]
floor = [first[1], second[0]]
for what in ("mean", "median"):
    t = sum(r[what] for r in tool) / 2
    f = sum(r[what] for r in floor) / 2
    ratio = t / f
    print(f"{what}: console-user-check {t*1e3:.3f} ms, minimal C program {f*1e3:.3f} ms, "
          f"ratio {ratio:.3f} (target at most 1.03: {'met' if ratio <= 1.03 else 'MISSED'})")
PY
else
  # Nanoseconds since the epoch; BSD date has no %N.
  now_ns() {
    local ns
    ns=$(date +%s%N)
    case $ns in *N) perl -MTime::HiRes=time -e 'printf "%.0f\n", time() * 1e9' ;; *) echo "$ns" ;; esac
  }
  # Blocks of ten, interleaved, so that drifts of the machine hit both alike
  # and the clock's own cost is spread over many runs.
  total_tool=0 total_floor=0
  for _ in $(seq $(((runs + 9) / 10))); do
    t0=$(now_ns)
    for _ in 1 2 3 4 5 6 7 8 9 10; do "$tool" 2>/dev/null || true; done
    t1=$(now_ns)
    for _ in 1 2 3 4 5 6 7 8 9 10; do "$floor" || true; done
    t2=$(now_ns)
    total_tool=$((total_tool + t1 - t0)); total_floor=$((total_floor + t2 - t1))
  done
  runs=$((((runs + 9) / 10) * 10))
  awk -v a="$total_tool" -v b="$total_floor" -v n="$runs" 'BEGIN {
    r = a / b
    printf "mean: console-user-check %.3f ms, minimal C program %.3f ms, ratio %.3f (target at most 1.03: %s)\n",
           a / n / 1e6, b / n / 1e6, r, (r <= 1.03 ? "met" : "MISSED") }'
fi
