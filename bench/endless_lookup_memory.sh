#!/usr/bin/env bash
# Peak memory of the whole tool when its console lookup writes without end,
# against a normal run. Needs root and GNU time (Debian: time): in a private
# mount namespace, a script that runs `yes` is bind-mounted over stat (and,
# for the normal run, stat over itself, so both runs do the same work before
# the tool starts).
# Usage: bench/endless_lookup_memory.sh [runs]     (BUILD_DIR picks the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${BUILD_DIR:-build-release}
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || [ ! -x /usr/bin/time ]; then
  echo "skipped: needs root, unshare and GNU time (/usr/bin/time)" >&2
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCUC_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target console-user-check >/dev/null
tool=$(realpath "$build/console-user-check")
stat=$(realpath "$(PATH=$(getconf PATH) command -v stat)")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexec yes endless\n' > "$work/endless-stat"
chmod 755 "$work/endless-stat"

# Largest peak RSS in KiB over the runs: the tool's own, and its lookups'.
peak() {
  local stand_in=$1 most=0 kib
  for _ in $(seq "$runs"); do
    unshare -m --propagation private sh -c \
      "mount --bind '$stand_in' '$stat' && exec /usr/bin/time -f %M -o '$work/kib' '$tool'" 2>/dev/null || true
    kib=$(tail -n 1 "$work/kib")
    [ "$kib" -gt "$most" ] && most=$kib
  done
  echo "$most"
}

normal=$(peak "$stat")
endless=$(peak "$work/endless-stat")
awk -v n="$normal" -v e="$endless" 'BEGIN {
  g = (e - n) / 1024
  printf "peak RSS: normal run %.1f MiB, endless console lookup %.1f MiB, growth %.2f MiB (target at most 4 MiB: %s)\n",
         n / 1024, e / 1024, g, (g <= 4 ? "met" : "MISSED") }'
