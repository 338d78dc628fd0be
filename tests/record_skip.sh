#!/usr/bin/env bash
# Runs a test command as it is, and where it skips (a line of its output
# starting "skipped:"), appends NAME and that line to REASONS, which ctest
# prints once the tests are done (it shows no output of a skipped test).
# Usage: tests/record_skip.sh REASONS NAME COMMAND [ARGUMENT...]
set -o pipefail
reasons=$1
name=$2
shift 2
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
grep '^skipped:' "$output" | sed "s|^skipped: *|$name: |" >>"$reasons"
exit "$status"
