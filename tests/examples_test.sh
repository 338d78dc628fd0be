#!/usr/bin/env bash
# The installed examples, end to end: cmake --install into a temporary
# prefix, then each example run as installed, against fake checks (small
# scripts that answer, fail, hang or stop as a case needs, and record their
# pid) and against the installed binary. Processes are found only by the
# pids and the session the test started.
# Usage: tests/examples_test.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: tests/examples_test.sh BUILD_DIR}
for needed in setsid pgrep timeout; do
  command -v "$needed" >/dev/null || { echo "skipped: no $needed here"; exit 0; }
done
if [ ! -r /proc/self/stat ] || ! env --default-signal=INT true 2>/dev/null; then
  echo "skipped: needs /proc and env --default-signal (Linux, coreutils 8.31 or later)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
examples=$prefix/share/console-user-check/examples
wrapper=$examples/deploy-unless-user-at-console.sh
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
alive() { [ -n "$1" ] && [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# fake NAME BODY: a check that records its pid, then runs BODY.
fake() {
  printf '#!/bin/sh\necho $$ >%s.pid\n%s\n' "$work/$1" "$2" >"$work/$1"
  chmod +x "$work/$1"
}
fake present 'echo "... User Logged in" >&2; exit 0'
fake absent 'echo "... User Not Logged in console user is nil" >&2; exit 49'
fake failed 'echo "... Caught exception in ExecutePrcess:namelaunch: reason:/bin/sh: Permission denied" >&2
echo "... User Not Logged in console user is nil" >&2; exit 49'
fake crashed 'echo "... Is Any User Logged in Check Begin " >&2; kill -SEGV $$'
fake hung 'exec sleep 300'
fake stopped 'kill -STOP $$; exec sleep 300'
fake deaf 'trap "" TERM; kill -STOP $$; exec sleep 300'

# A wrapper that never ends fails its case instead of holding up the test.
bounded() { timeout -k 2 60 "$@"; }
run() { CONSOLE_USER_CHECK=$work/$check CONSOLE_USER_CHECK_LIMIT=20 bounded "$@"; }

# Every answer, through the wrapper and the kit in EXAMPLES (LABEL names the shell).
answers() {  # EXAMPLES LABEL
local examples=$1 label=$2 wrapper=$1/deploy-unless-user-at-console.sh
#   check | wrapper status | deployed | wrapper says | pre-install | inventory | preflight
while IFS='|' read -r check want deployed says preinstall inventory preflight; do
  [ -n "$check" ] || continue
  rm -f "$work/deployed"
  status=0
  run "$wrapper" touch "$work/deployed" 2>"$work/err" || status=$?
  [ "$status" = "$want" ] || fail "$label, $check: the wrapper exited $status, not $want"
  [ -e "$work/deployed" ] && got=yes || got=no
  [ "$got" = "$deployed" ] || fail "$label, $check: deployed: $got, not $deployed"
  grep -q "$says" "$work/err" || fail "$label, $check: the wrapper did not say '$says': $(cat "$work/err")"
  if [ "$check" != missing ]; then
    # The check's own log is passed on.
    grep -q '^\.\.\. ' "$work/err" || fail "$label, $check: the check's log was not passed on: $(cat "$work/err")"
  fi

  status=0
  out=$(run "$examples/mdm-preinstall.sh") || status=$?
  [ "$status" = "$preinstall" ] || fail "$label, $check: pre-install exited $status, not $preinstall"
  case $(tail -n 1 <<<"$out") in
    "pre-install: "*) ;;
    *) fail "$label, $check: pre-install's last line gives no reason: $out" ;;
  esac
  status=0
  out=$(run "$examples/inventory-attribute.sh" 2>/dev/null) || status=$?
  [ "$status" = 0 ] || fail "$label, $check: the inventory attribute exited $status"
  [ "$out" = "<result>$inventory</result>" ] || fail "$label, $check: the inventory attribute printed '$out'"
  status=0
  run "$examples/installer-preflight.sh" >/dev/null 2>&1 || status=$?
  [ "$status" = "$preflight" ] || fail "$label, $check: preflight exited $status, not $preflight"
done <<'EOF'
present|75|no|a user is at the console; postponing|75|present|1
absent|0|yes|nobody is at the console; deploying|0|absent|0
failed|1|no|could not find out who is at the console|1|unknown|1
crashed|1|no|the check failed (status 139)|1|unknown|1
missing|1|no|no check at|1|unknown|1
EOF
}
answers "$examples" "/bin/sh"

# The same under each /bin/sh a Mac can have that this system offers: bash
# in sh mode (a Mac's own, there bash 3.2), dash, and zsh as sh. Each is
# run as "sh", as a Mac's /bin/sh runs it, through the examples' first line.
for shell in bash dash zsh; do
  real=$(command -v "$shell") || { echo "not run under $shell: not installed"; continue; }
  mkdir -p "$work/shells/$shell" "$work/as-$shell"
  ln -sf "$real" "$work/shells/$shell/sh"
  for example in "$examples"/*.sh; do
    copy=$work/as-$shell/$(basename "$example")
    { echo "#!$work/shells/$shell/sh"; tail -n +2 "$example"; } | sed "s|$examples/|$work/as-$shell/|g" >"$copy"
    chmod +x "$copy"
  done
  answers "$work/as-$shell" "$shell as sh"
done

# A standard error whose reader has gone: the wrapper still answers (no
# death by SIGPIPE) and leaves no temporary log behind.
mkdir -p "$work/tmp"
for check in present absent failed; do
  CONSOLE_USER_CHECK=$work/$check TMPDIR=$work/tmp bounded "$wrapper" true 2>&1 >/dev/null | true
  status=${PIPESTATUS[0]}
  case $check in present) want=75 ;; absent) want=0 ;; *) want=1 ;; esac
  [ "$status" = "$want" ] || fail "$check with a broken standard error: the wrapper exited $status, not $want"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$check with a broken standard error: left $(ls -A "$work/tmp")"
  rm -rf "${work:?}/tmp/"*
done
# With standard output closed, the pre-install script still runs the check.
rm -f "$work/absent.pid"
status=0
CONSOLE_USER_CHECK=$work/absent bounded "$examples/mdm-preinstall.sh" >&- 2>/dev/null || status=$?
[ "$status" = 0 ] || fail "pre-install with standard output closed exited $status, not 0"
[ -s "$work/absent.pid" ] || fail "pre-install with standard output closed did not run the check"
# Pasted as a Jamf policy's script, the pre-install script is given Jamf's
# mount point, computer name and user name, and reads none of them.
for check in present absent failed; do
  status=0
  CONSOLE_USER_CHECK=$work/$check bounded "$examples/mdm-preinstall.sh" / a-mac someone >/dev/null 2>&1 || status=$?
  case $check in present) want=75 ;; absent) want=0 ;; *) want=1 ;; esac
  [ "$status" = "$want" ] || fail "pre-install given Jamf's arguments, $check: exited $status, not $want"
done
# The wrapper's messages are printed as they are, backslashes and all.
status=0
CONSOLE_USER_CHECK=$work/absent CONSOLE_USER_CHECK_LIMIT='5\c' "$wrapper" true 2>"$work/err" || status=$?
[ "$status" = 2 ] || fail "a limit of '5\c': the wrapper exited $status, not 2"
grep -qF "not '5\c'" "$work/err" || fail "a limit of '5\c': the wrapper said $(cat "$work/err")"

# The limit: a hung check and a stopped one end at it; one that is stopped
# and ignores SIGTERM ends at SIGKILL, after the 5 s grace. Times in ms.
#   check | shortest | longest
while IFS='|' read -r check shortest longest; do
  rm -f "$work/$check.pid" "$work/deployed"
  start=$(now)
  status=0
  CONSOLE_USER_CHECK=$work/$check CONSOLE_USER_CHECK_LIMIT=1 bounded "$wrapper" touch "$work/deployed" 2>"$work/err" ||
    status=$?
  took=$((($(now) - start) / 1000))
  [ "$status" = 1 ] || fail "$check: the wrapper exited $status at its limit, not 1"
  [ ! -e "$work/deployed" ] || fail "$check: deployed at the limit"
  grep -q 'the check did not end within 1 s' "$work/err" || fail "$check: no word of the limit: $(cat "$work/err")"
  if [ "$took" -lt "$shortest" ] || [ "$took" -gt "$longest" ]; then
    fail "$check: the wrapper took $took ms, not $shortest to $longest"
  fi
  pid=$(cat "$work/$check.pid" 2>/dev/null)
  if alive "$pid"; then
    fail "$check: the check ($pid) outlived the wrapper"
    kill -KILL "$pid"
  fi
done <<'EOF'
hung|900|5000
stopped|900|5000
deaf|5800|10000
EOF

# Terminated itself, the wrapper takes the check and its watchdog along:
# nothing is left in the session it leads. (A job this script starts in the
# background would inherit SIGINT ignored, which a shell cannot catch.)
for signal in TERM INT HUP; do
  rm -f "$work/hung.pid"
  CONSOLE_USER_CHECK=$work/hung env --default-signal=INT setsid "$wrapper" true 2>"$work/err" &
  leader=$!
  for _ in $(seq 100); do [ -s "$work/hung.pid" ] && break; sleep 0.05; done
  pid=$(cat "$work/hung.pid" 2>/dev/null)
  [ "$(ps -o sid= -p "$leader" | tr -d ' ')" = "$leader" ] || fail "$signal: the wrapper does not lead a session"
  kill -"$signal" "$leader"
  status=0
  wait "$leader" || status=$?
  case $signal in TERM) want=143 ;; INT) want=130 ;; HUP) want=129 ;; esac
  [ "$status" = "$want" ] || fail "SIG$signal: the wrapper exited $status, not $want"
  sleep 0.3
  left=$(ps -s "$leader" -o pid=,stat= | awk '$2 !~ /^Z/ { print $1 }')
  if [ -n "$left" ]; then
    fail "SIG$signal: left running: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
    # shellcheck disable=SC2086 # one pid per word
    kill -KILL $left
  fi
  if alive "$pid"; then
    fail "SIG$signal: the check ($pid) outlived the wrapper"
    kill -KILL "$pid"
  fi
done

# Ended by its pid alone, as an MDM agent at its own time limit ends the
# script it started, each kit script takes the wrapper, its watchdog and
# the check with it at once, and ends by that signal: nothing is left in
# the session it leads.
for script in mdm-preinstall.sh inventory-attribute.sh installer-preflight.sh; do
  for signal in TERM INT HUP; do
    rm -f "$work/hung.pid"
    CONSOLE_USER_CHECK=$work/hung env --default-signal=INT setsid "$examples/$script" >/dev/null 2>&1 &
    leader=$!
    for _ in $(seq 100); do [ -s "$work/hung.pid" ] && break; sleep 0.05; done
    pid=$(cat "$work/hung.pid" 2>/dev/null)
    start=$(now)
    kill -"$signal" "$leader"
    status=0
    wait "$leader" || status=$?
    took=$((($(now) - start) / 1000))
    case $signal in TERM) want=143 ;; INT) want=130 ;; HUP) want=129 ;; esac
    [ "$status" = "$want" ] || fail "$script, SIG$signal to its pid: exited $status, not $want"
    [ "$took" -lt 3000 ] || fail "$script, SIG$signal to its pid: took $took ms to end"
    sleep 0.3
    left=$(ps -s "$leader" -o pid=,stat= | awk '$2 !~ /^Z/ { print $1 }')
    if [ -n "$left" ]; then
      fail "$script, SIG$signal to its pid: left running: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
      # shellcheck disable=SC2086 # one pid per word
      kill -KILL $left
    fi
    if alive "$pid"; then
      fail "$script, SIG$signal to its pid: the check ($pid) outlived it"
      kill -KILL "$pid"
    fi
  done
done

# Without CONSOLE_USER_CHECK, the installed wrapper runs the installed
# binary by its full path, with no PATH that leads to one: it answers, and its log
# comes through.
rm -f "$work/deployed"
status=0
env -u CONSOLE_USER_CHECK PATH=/usr/bin:/bin timeout -k 2 200 "$wrapper" touch "$work/deployed" 2>"$work/err" || status=$?
case $status in
  75) [ ! -e "$work/deployed" ] || fail "installed binary: postponed, yet deployed" ;;
  0) [ -e "$work/deployed" ] || fail "installed binary: went ahead, yet did not deploy" ;;
  *) fail "installed binary: the wrapper exited $status: $(cat "$work/err")" ;;
esac
grep -q 'console-user-check\[[0-9]*:[0-9]*\] Is Any User Logged in Check Begin' "$work/err" ||
  fail "installed binary: its log did not come through: $(cat "$work/err")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "examples: every case passed"
