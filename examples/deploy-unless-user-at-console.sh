#!/bin/sh
# Runs a deployment only when nobody is at the console, and fails safe:
#   0   a user is logged in         -> postpone: exit 75 (try again later)
#   49  no user is logged in        -> go ahead: run the command
#   anything else (a crash, a missing binary, a kill, the time limit)
#                                   -> stop: exit 1, and say why
# The check gets a time limit longer than its worst case (two lookups of
# 30 s each, and a second for a stalled log).
#
# Usage: deploy-unless-user-at-console.sh COMMAND [ARGUMENT...]
# CONSOLE_USER_CHECK names the check (default: console-user-check on PATH),
# CONSOLE_USER_CHECK_LIMIT its time limit in seconds (default: 90).
set -u
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
check=${CONSOLE_USER_CHECK:-console-user-check}
limit=${CONSOLE_USER_CHECK_LIMIT:-90}

"$check" &
check_pid=$!
# A watchdog that stops the check at the limit. Stopped itself once the
# check is done, it takes its sleep along and kills nothing.
(
  trap 'kill "${sleeper:-}" 2>/dev/null; exit 0' TERM
  sleep "$limit" &
  sleeper=$!
  wait "$sleeper" && kill -TERM "$check_pid" 2>/dev/null
) </dev/null >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$check_pid" || status=$?
kill -TERM "$watchdog" 2>/dev/null
wait "$watchdog" 2>/dev/null

case $status in
  0)
    echo "console-user-check: a user is at the console; postponing" >&2
    exit 75
    ;;
  49)
    echo "console-user-check: nobody is at the console; deploying" >&2
    exec "$@"
    ;;
  *)
    echo "console-user-check failed (status $status); not deploying" >&2
    exit 1
    ;;
esac
