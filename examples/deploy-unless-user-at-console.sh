#!/bin/sh
# Runs a deployment only when nobody is at the console, and only on the
# check's word for it:
#   0   a user is logged in          -> postpone: exit 75 (EX_TEMPFAIL: try again later)
#   49  with the whole answer logged -> go ahead: run the command
#       (the findings, naming the console's owner as read and one of the
#       names that stand for nobody, root at a Mac's login window; then
#       "User Not Logged in console user is nil" as the log's last entry;
#       and no failure entry anywhere)
#   49  with anything less (a failed lookup or a gap logged, no answer
#       entry, an owner not read, a log cut short or not written)
#                                    -> stop: exit 1 (the check could not find out)
#   anything else (a crash, a missing binary, a kill, the time limit)
#                                    -> stop: exit 1, and say why
#   no command, or a bad CONSOLE_USER_CHECK_LIMIT or _GRACE -> exit 2
# The check's log, and anything it prints on its standard output, is
# passed on to this script's standard error.
#
# The check gets a time limit longer than its worst case (a second for the
# zone file, two lookups of 30 s each, and a second or two for each of
# seven log entries: 75 s at most). At the limit it is sent SIGTERM and
# SIGCONT (in case it was stopped), with every process it started, and
# after a grace of 5 s SIGKILL. Its log is passed on within the limit, or
# once it was stopped, within a grace of its own, so this script ends
# within the limit and twice the grace.
# Terminated itself (as an MDM's own time limit does), this script takes
# the check and its watchdog along, and dies of the same signal.
#
# Usage: deploy-unless-user-at-console.sh COMMAND [ARGUMENT...]
# CONSOLE_USER_CHECK names the check (default: the installed one,
# @CUC_INSTALLED_TOOL@), CONSOLE_USER_CHECK_LIMIT its time limit in whole
# seconds (default: 90), CONSOLE_USER_CHECK_GRACE the grace (default: 5).
set -u
# A closed standard output or error (an agent that keeps neither) would
# take the number of the next file opened here: /dev/null holds it.
# (true, not the special builtin ":", whose redirection error would end
# the shell; standard error closed for the first test, so that nothing
# else takes descriptor 1 meanwhile.)
true 2>&- 9>&1 || exec >/dev/null
true 9>&2 || exec 2>/dev/null
# A reader of standard error that has gone away costs this script its
# messages, never its clean-up (a shell killed by SIGPIPE runs no EXIT
# trap); the deployment command gets SIGPIPE back at its default.
trap '' PIPE
me=deploy-unless-user-at-console
# printf, not echo: the text may hold backslashes of the caller's.
say() { printf '%s\n' "$me: $*" >&2; }
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
check=${CONSOLE_USER_CHECK:-@CUC_INSTALLED_TOOL@}
limit=${CONSOLE_USER_CHECK_LIMIT:-90}
grace=${CONSOLE_USER_CHECK_GRACE:-5}
for setting in "CONSOLE_USER_CHECK_LIMIT=$limit" "CONSOLE_USER_CHECK_GRACE=$grace"; do
  case ${setting#*=} in
    '' | *[!0-9]* | 0 | 0*)
      say "${setting%%=*} must be a whole number of seconds from 1, not '${setting#*=}'"
      exit 2
      ;;
  esac
done

check_pid=
watchdog=
alarmed=0
log=
# The watchdog sends this shell SIGALRM after $1 seconds, and only while it
# is still this shell's child, so it never signals a process that took over
# the pid of a shell killed with SIGKILL. It sends it again each second
# until this shell stops it: zsh as sh now and then takes the signal during
# its wait and waits on.
start_watchdog() {
  (
    nap=
    itself=
    while :; do
      sleep "$1" &
      nap=$!
      if [ -z "$itself" ]; then
        itself=$(ps -o ppid= -p "$nap" | tr -d ' ')
      fi
      wait "$nap" || exit 0
      [ "$(ps -o ppid= -p "$itself" | tr -d ' ')" = "$$" ] || exit 0
      kill -s ALRM "$$" || exit 0
      set -- 1
    done
  ) </dev/null >/dev/null 2>&1 &
  watchdog=$!
}
# Stopped first, the watchdog can start nothing more and its sleep is still
# its child to be found; a signal it could catch might come before its
# shell is ready for it, and be lost.
stop_watchdog() {
  if [ -n "$watchdog" ]; then
    # Waited for only while it is there: bash's wait for a child it has
    # already reaped waits for any other child instead.
    if kill -s STOP "$watchdog" 2>/dev/null; then
      # shellcheck disable=SC2046 # one pid per word
      kill -s KILL $(pgrep -P "$watchdog") "$watchdog" 2>/dev/null
      wait "$watchdog" 2>/dev/null
    fi
    watchdog=
  fi
}
# Waits for $1, a job of this script's, until it ends (0) or the watchdog
# fires (1: then it is killed).
wait_bounded() {
  wait "$1" 2>/dev/null
  if [ "$alarmed" = 1 ]; then
    kill -s KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 1
  fi
  return 0
}
# Waits for the check until it ends (0) or the watchdog fires (1); sets status.
wait_for_check() {
  status=0
  # The shell's own word on a check a signal ended ("Terminated") would go
  # to a standard error that may not drain: the status says it.
  wait "$check_pid" 2>/dev/null || status=$?
  if [ "$alarmed" = 1 ]; then return 1; fi
  check_pid=
  return 0
}
# Every process under $1, found through their parents (pgrep -P), each
# stopped as it is found, so that none can start more while the rest are
# found. (Globals only in sh: the loop's list is read before the recursion.)
descendants() {
  for child in $(pgrep -P "$1"); do
    kill -s STOP "$child" 2>/dev/null
    echo "$child"
    descendants "$child"
  done
}
# Ends a check that is still running, with everything it started: the
# check is stopped, then each process under it as it is found (so none can
# start more, or be orphaned out of reach once its parent ends); all of
# them get SIGTERM and SIGCONT; the check gets the grace to end; then
# SIGKILL goes to whatever is left of them (a check that ignores SIGTERM,
# or a child of one that does not).
stop_check() {
  [ -n "$check_pid" ] || return 0
  stop_watchdog
  # Gone already (and perhaps reaped by the shell): nothing to wait for.
  if ! kill -s STOP "$check_pid" 2>/dev/null; then
    check_pid=
    return 0
  fi
  tree=$(descendants "$check_pid")
  # shellcheck disable=SC2086 # one pid per word
  kill -s TERM "$check_pid" $tree 2>/dev/null
  # shellcheck disable=SC2086 # one pid per word
  kill -s CONT "$check_pid" $tree 2>/dev/null
  alarmed=0
  start_watchdog "$grace"
  if ! wait_for_check; then
    kill -s STOP "$check_pid" 2>/dev/null
    tree="$tree $(descendants "$check_pid")"
    kill -s KILL "$check_pid" 2>/dev/null
    wait "$check_pid" 2>/dev/null
    check_pid=
  fi
  # shellcheck disable=SC2086 # one pid per word
  kill -s KILL $tree 2>/dev/null
  stop_watchdog
}
clean_up() {
  stop_check
  stop_watchdog
  if [ -n "$log" ]; then rm -f "$log"; fi
}
# Dies of the signal that ended it, as the shell's caller expects. perl, in
# the shell's place, lets the signal in (a shell may hold it back while its
# trap runs, as zsh does, and exec keeps that mask) and sends it to that
# pid, so no shell's own handling stands in the way (zsh, told to die of
# SIGHUP, exits 1 instead). A signal ignored when the shell started is
# never trapped, so this one acts. Without perl: 128 plus its number, the
# status a shell reports for a death by it.
die_of() {
  trap - EXIT "$1"
  if command -v perl >/dev/null 2>&1; then
    exec perl -MPOSIX -e '$SIG{$ARGV[0]} = "DEFAULT"; sigprocmask(SIG_SETMASK, POSIX::SigSet->new); kill $ARGV[0], $$; exit $ARGV[1]' "$1" "$2"
  fi
  exit "$2"
}
terminated() {
  say "terminated by SIG$1; stopping the check; not deploying"
  clean_up
  die_of "$1" "$2"
}
trap 'alarmed=1' ALRM
trap clean_up EXIT
trap 'terminated TERM 143' TERM
trap 'terminated INT 130' INT
trap 'terminated HUP 129' HUP

if [ ! -x "$check" ] && ! command -v "$check" >/dev/null 2>&1; then
  say "no check at '$check': install console-user-check, or name it with CONSOLE_USER_CHECK; not deploying"
  exit 1
fi
log=$(mktemp "${TMPDIR:-/tmp}/$me.XXXXXX") || {
  say "cannot make a temporary file for the check's log; not deploying"
  exit 1
}
# Its standard output too: whatever a check prints stays out of this
# script's output (an inventory attribute's value) and in the log.
"$check" >"$log" 2>&1 &
check_pid=$!
start_watchdog "$limit"
if ! wait_for_check; then
  stop_check
  # The log, then the reason, within a grace of their own: a standard
  # error that does not drain takes neither.
  alarmed=0
  start_watchdog "$grace"
  cat "$log" >&2 &
  if wait_bounded $!; then
    say "the check did not end within $limit s (CONSOLE_USER_CHECK_LIMIT); not deploying" &
    wait_bounded $!
  fi
  stop_watchdog
  exit 1
fi
# The log is passed on under the check's limit still: a standard error
# that does not drain must not hold this script past it.
cat "$log" >&2 &
if ! wait_bounded $!; then
  stop_watchdog
  # The reason, within the grace: it goes where the log could not.
  alarmed=0
  start_watchdog "$grace"
  say "the check's log could not be passed on within $limit s (CONSOLE_USER_CHECK_LIMIT); not deploying" &
  wait_bounded $!
  stop_watchdog
  exit 1
fi
stop_watchdog

# An entry's prefix, "YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] ".
entry='[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9] console-user-check\[[0-9]*:[0-9]*\] '
# The check's whole answer that nobody is there: its findings, then that
# answer as the log's last line. (A failure entry is looked for first: a
# failed UID lookup stops the deployment too, though the answer rests on
# the console owner alone, since a check that failed anywhere is not
# trusted to have found out.)
whole_answer_nobody_there() {
  grep -q "^${entry}Console User Info UID " "$log" &&
    tail -n 1 "$log" | grep -q "^${entry}User Not Logged in console user is nil\$"
}
# The findings name the console's owner as read, and it is one that stands
# for nobody. "(null)" is the check's word for an owner it did not read,
# and an empty one was read as nothing: neither is evidence of nobody.
owner_read_and_nobody() {
  grep -Eq "^${entry}Console User Info UID [0-9]+ Console User (NULL|nil|<none>|<null>|root)\$" "$log"
}

case $status in
  0)
    say "a user is at the console; postponing"
    exit 75
    ;;
  49)
    if grep -q 'Caught exception in ExecutePrcess:' "$log"; then
      say "the check could not find out who is at the console (its log above says why); not deploying"
      exit 1
    fi
    if ! whole_answer_nobody_there; then
      say "the check ended without its whole answer (its log above is cut short, or there is none); not deploying"
      exit 1
    fi
    if ! owner_read_and_nobody; then
      say "the check did not read who owns the console (its findings above name no owner); not deploying"
      exit 1
    fi
    say "nobody is at the console; deploying"
    clean_up
    trap - EXIT PIPE
    exec "$@"
    ;;
  *)
    say "the check failed (status $status); not deploying"
    exit 1
    ;;
esac
