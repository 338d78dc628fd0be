#!/usr/bin/env bash
# The examples hold to POSIX sh, as a Mac's /bin/sh (bash 3.2 in sh mode,
# or dash or zsh where an administrator changed it) needs: Debian's
# checkbashisms finds nothing in them, and does find a bash-4 construct
# planted in a copy, so the gate can fail.
# Usage: tests/examples_posix_test.sh EXAMPLES_DIR
set -euo pipefail
examples=${1:?usage: tests/examples_posix_test.sh EXAMPLES_DIR}
command -v checkbashisms >/dev/null || { echo "skipped: no checkbashisms here (Debian: devscripts)"; exit 0; }
checkbashisms -f -p "$examples"/*.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ cat "$examples/deploy-unless-user-at-console.sh"; echo 'echo done &>>/dev/null'; } >"$work/planted.sh"
if cmp -s "$examples/deploy-unless-user-at-console.sh" "$work/planted.sh"; then
  echo "the planted construct did not take: the test shows nothing" >&2
  exit 1
fi
if checkbashisms -f -p "$work/planted.sh" 2>/dev/null; then
  echo "a planted &>> passed the gate" >&2
  exit 1
fi
echo "examples: POSIX sh, and a planted bashism is caught"
