#!/usr/bin/env bash
# Whole-process cost: console-user-check against a minimal C program that
# spawns the same children the same way, in interleaved rounds (see
# bench/interleave.c): on a shared machine the time of one program drifts
# by a third from one minute to the next, far more than the difference
# measured here, so only runs taken side by side can be compared.
# Usage: bench/compare.sh [rounds [other-binary...]]   (BUILD_DIR picks the
# build folder; other binaries, an earlier build say, are timed alongside)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1000}
shift || true
build=${BUILD_DIR:-build-release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCUC_BENCHMARKS=ON -DCUC_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target console-user-check minimal_check interleave >/dev/null
floor="$build/bench/minimal_check"
tool="$build/console-user-check"

"$build/bench/interleave" "$rounds" "$floor" "$tool" "$@" | tee /dev/stderr |
  awk -v tool="$tool" 'index($0, tool ":") == 1 {
    ratio = $(NF - 4)
    printf "console-user-check against the minimal C program: %s (target at most 1.03: %s)\n",
           ratio, (ratio + 0 <= 1.03 ? "met" : "MISSED") }'
