#!/bin/sh
# An MDM policy's pre-install script: the install goes ahead only when
# nobody is at the console.
#   exit 0   nobody is at the console: install
#   exit 75  a user is at the console: postponed, try again later
#   exit 1   the check failed or could not find out: stop
# Everything goes to standard output, which the MDM keeps in the policy's
# log, the reason on the last line. The check's time limit is the fail-safe
# wrapper's (CONSOLE_USER_CHECK_LIMIT); keep the policy's own above it.
set -u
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
# ends by the same signal. The wrapper runs in the background so that the
# signal is acted on at once; being a background job it ignores SIGINT,
# so it is always sent SIGTERM.
wrapper=
# shellcheck disable=SC2317 # called by the traps below
end_by() {
  trap - "$1"
  if [ -n "$wrapper" ]; then
    kill -s TERM "$wrapper" 2>/dev/null
    wait "$wrapper" 2>/dev/null
  fi
  kill -s "$1" "$$"
}
trap 'end_by TERM' TERM
trap 'end_by INT' INT
trap 'end_by HUP' HUP
"@CUC_INSTALLED_EXAMPLES@/deploy-unless-user-at-console.sh" true 2>&1 &
wrapper=$!
wait "$wrapper" || status=$?
case $status in
  0) echo "pre-install: nobody is at the console; installing" ;;
  75) echo "pre-install: postponed, a user is logged in at the console" ;;
  *) echo "pre-install: stopped, the console check failed (status $status)"; status=1 ;;
esac
exit "$status"
