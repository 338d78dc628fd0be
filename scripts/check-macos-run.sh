#!/usr/bin/env bash
# Runs a built console-user-check on a real Mac and checks what a Mac user
# gets: as the current user, 0 with that user's name and id; through sudo,
# the answer for whoever stat says owns the console; with standard input
# closed and /dev/null out of reach, lookups that still start; from a
# deleted folder with a standard error whose reader has gone, the right
# answer; and entries in the unified log.
# Usage: scripts/check-macos-run.sh BINARY   (on a Mac, with sudo)
set -euo pipefail
binary=${1:?usage: scripts/check-macos-run.sh BINARY}
case $binary in /*) ;; *) binary=$PWD/$binary ;; esac
log=$(mktemp)
gone=$(mktemp -d)
trap 'rm -f "$log" "$log.status"; sudo rm -rf "$gone"' EXIT
fail() {
  echo "FAILED: $*" >&2
  cat "$log" >&2
  exit 1
}
expect_entry() { grep -q "console-user-check\[[0-9]*:[0-9]*\] $1\$" "$log" || fail "no entry '$1'"; }

echo "== As $(id -un)"
status=0
"$binary" 2>"$log" || status=$?
cat "$log"
[ "$status" = 0 ] || fail "status $status as an ordinary user"
expect_entry "Console User Info UID $(id -u) Console User $(id -un)"
expect_entry "User Logged in"

echo "== Through sudo"
owner=$(stat -f %Su /dev/console)
expected=0
if [ "$owner" = root ]; then expected=49; fi
status=0
sudo "$binary" 2>"$log" || status=$?
cat "$log"
[ "$status" = "$expected" ] || fail "status $status as root with $owner at the console, not $expected"
expect_entry "Finding username via terminal"
expect_entry "Console User Info UID $(id -u "$owner") Console User $owner"

echo "== Standard input closed, /dev/null out of reach"
status=0
sandbox-exec -p '(version 1)(allow default)(deny file-read* file-write* (literal "/dev/null"))' \
  "$binary" <&- 2>"$log" || status=$?
cat "$log"
[ "$status" = 0 ] || fail "status $status with standard input closed"
if grep -q "Caught exception" "$log"; then fail "a lookup could not start"; fi
expect_entry "Console User Info UID $(id -u) Console User $(id -un)"

echo "== Through sudo, from a deleted working folder, standard error a pipe whose reader has gone"
# The console lookup's shell warns about the folder; had it written straight
# to this standard error, the write would kill it before stat ran.
{ status=0; sudo sh -c 'cd "$1" && rmdir "$1" && exec "$2"' sh "$gone" "$binary" 2>&1 >/dev/null || status=$?
  echo "$status" >"$log.status"; } | true
status=$(cat "$log.status")
[ "$status" = "$expected" ] || fail "status $status from a deleted folder with a broken standard error, not $expected"

echo "== The unified log"
found=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  found=$(log show --last 5m --predicate 'process == "console-user-check"' --style compact 2>/dev/null |
    grep "Is Any User Logged in Check Begin" || true)
  if [ -n "$found" ]; then break; fi
  sleep 3
done
echo "$found"
[ -n "$found" ] || fail "no entry of the tool in the unified log"
