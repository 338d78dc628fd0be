#!/bin/sh
# A managed-software installer's preflight script: its exit status tells
# the installer to go ahead (0) or to skip this run (anything else).
#   exit 0   nobody is at the console: proceed
#   exit 1   a user is at the console, or the check failed: skip, and try
#            again on a later run
# The reason is on standard output, the check's log on standard error.
#
# As Munki's preflight, it is given Munki's run type as $1. Only the
# unattended run (auto) is held back; a run a person asked for in Managed
# Software Center (manualcheck, installwithnologout) and a run at the
# login window (logoutinstall, checkandinstallatstartup) go on to Munki's
# own logic without a check: a user who presses Check Again is at the
# console by definition. Any other first argument (none, an installer
# package's path, a run type Munki adds later) is checked, as auto is.
set -u
case ${1:-} in
  manualcheck | installwithnologout | logoutinstall | checkandinstallatstartup)
    echo "preflight: a $1 run, asked for by a person or at the login window; proceeding"
    exit 0
    ;;
esac
# A closed standard output or error (an agent that keeps neither) would
# take the number of the next file opened here: /dev/null holds it.
# (true, not the special builtin ":", whose redirection error would end
# the shell; standard error closed for the first test, so that nothing
# else takes descriptor 1 meanwhile.)
true 2>&- 9>&1 || exec >/dev/null
true 9>&2 || exec 2>/dev/null
status=0
# Ended by its pid alone (an MDM agent at its own time limit), this script
# ends the wrapper, which takes the check and its watchdog along, and then
# dies of the same signal. The wrapper runs in the background so that the
# signal is acted on at once; being a background job it ignores SIGINT,
# so it is always sent SIGTERM.
wrapper=
# shellcheck disable=SC2317 # called by the traps below
# perl in the shell's place lets the signal in (a shell may hold it back
# while its trap runs, as zsh does) and dies of it, whatever the shell
# would do (zsh, told to die of SIGHUP, exits 1 instead); without perl,
# 128 plus its number, as a shell reports a death by it.
end_by() {
  trap - "$1"
  if [ -n "$wrapper" ]; then
    kill -s TERM "$wrapper" 2>/dev/null
    wait "$wrapper" 2>/dev/null
  fi
  # The wrapper was sent SIGTERM, and says so: this names what ended this script.
  echo "preflight: terminated by SIG$1; the check was stopped; not proceeding"
  if command -v perl >/dev/null 2>&1; then
    exec perl -MPOSIX -e '$SIG{$ARGV[0]} = "DEFAULT"; sigprocmask(SIG_SETMASK, POSIX::SigSet->new); kill $ARGV[0], $$; exit $ARGV[1]' "$1" "$2"
  fi
  exit "$2"
}
trap 'end_by TERM 143' TERM
trap 'end_by INT 130' INT
trap 'end_by HUP 129' HUP
"@CUC_INSTALLED_EXAMPLES@/deploy-unless-user-at-console.sh" true &
wrapper=$!
wait "$wrapper" || status=$?
case $status in
  0) echo "preflight: nobody is at the console; proceeding" ;;
  75) echo "preflight: skipping, a user is logged in at the console" ;;
  *) echo "preflight: skipping, the console check failed (status $status)" ;;
esac
[ "$status" -eq 0 ]
