#!/usr/bin/env bash
# The installed examples, end to end: cmake --install into a temporary
# prefix, then each example run as installed, against fake checks (small
# scripts that answer, fail, hang or stop as a case needs, and record their
# pid) and against the installed binary. Processes are found only by the
# pids and the process groups the test started.
# It runs where the examples run: on Linux, and on a Mac with its own bash
# (3.2), ps, sleep and perl; it needs no /proc, timeout, setsid or GNU env.
# Job control (set -m) puts each job this script starts in a process group
# of its own, which is how what a job leaves behind is found, and keeps
# SIGINT at its default in it.
# Usage: tests/examples_test.sh BUILD_DIR [PART [PREFIX]]
#   PART: all (the default); sh, the cases under /bin/sh and those of no
#   shell in particular; or bash, dash or zsh, that shell's cases as sh.
#   Each part runs apart from the others, so CTest runs them at once.
#   PREFIX: where the build is installed already; without it, the test
#   installs it into a temporary prefix.
set -uo pipefail
set -m
usage="usage: tests/examples_test.sh BUILD_DIR [all|sh|bash|dash|zsh [PREFIX]]"
build=${1:?$usage}
part=${2:-all}
installed=${3:-}
case $part in all | sh | bash | dash | zsh) ;; *) echo "$usage" >&2; exit 2 ;; esac
# Whether this run takes the cases of PART, and the shells it takes.
takes() { [ "$part" = all ] || [ "$part" = "$1" ]; }
shells() { for one in bash dash zsh; do if takes "$one"; then echo "$one"; fi; done; }
command -v pgrep >/dev/null || { echo "skipped: no pgrep here (the wrapper needs it)"; exit 0; }
case $part in
  all | sh) ;;
  *) command -v "$part" >/dev/null || { echo "skipped: $part is not installed"; exit 0; } ;;
esac
# Where job control cannot be had (a shell that wants a terminal for it),
# the cases that end a job by its pid are not run, and say so.
sleep 5 &
probe=$!
job_control=0
[ "$(ps -o pgid= -p "$probe" | tr -d ' ')" = "$probe" ] && job_control=1
kill "$probe"
wait "$probe" 2>/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${installed:-$work/prefix}
if [ -z "$installed" ] && ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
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
# Microseconds: bash 5's clock, else perl's (bash 3.2 has no EPOCHREALTIME).
now() {
  if [ -n "${EPOCHREALTIME:-}" ]; then echo "${EPOCHREALTIME/./}"; else perl -MTime::HiRes=time -e 'printf "%d\n", time() * 1e6'; fi
}
# Whether PID is a process that has not ended (a zombie has).
alive() { [ -n "$1" ] && case $(ps -o stat= -p "$1" 2>/dev/null) in '' | Z*) false ;; *) true ;; esac; }
# What is left, not yet ended, in the process group GROUP (a job's).
left_in_group() { ps -A -o pid=,pgid=,stat= | awk -v group="$1" '$2 == group && $3 !~ /^Z/ { print $1 }'; }
# Fails the case WHY when anything is left in GROUP, and kills it.
nothing_left() {  # GROUP WHY
  local left
  left=$(left_in_group "$1")
  if [ -n "$left" ]; then
    fail "$2: left running: $(ps -o pid=,args= -p "$(printf '%s\n' "$left" | paste -s -d , -)")"
    kill -s KILL -- "-$1" 2>/dev/null
  fi
}

# Waits up to TENTHS tenths of a second until nothing is left in GROUP and
# each PID has ended: on a loaded machine what a script kills can take a
# moment to end; what it leaves behind runs on past that (the checks' sleep
# 300, a watchdog's grace of 5 s).
settled() {  # TENTHS GROUP PID...
  local tries=$(($1 * 2)) group=$2 pid
  shift 2
  while [ "$tries" -gt 0 ]; do
    if [ -z "$(left_in_group "$group")" ]; then
      for pid in "$@"; do alive "$pid" && break; done
      alive "${pid:-}" || return 0
    fi
    sleep 0.05
    tries=$((tries - 1))
  done
}

# fake NAME BODY: a check that records its pid, then runs BODY, where
# "log MESSAGE" writes an entry as the tool does, prefix and all.
# shellcheck disable=SC2016 # written into the fake, and expanded there
fake() {
  printf '#!/bin/sh\necho $$ >%s.pid\nlog() { printf "2027-01-02 10:00:00.000 console-user-check[$$:$$] %%s\\n" "$1" >&2; }\n%s\n' \
    "$work/$1" "$2" >"$work/$1"
  chmod +x "$work/$1"
}
begin='log "Is Any User Logged in Check Begin "; log "Finding username via terminal"'
fake present "$begin"'; log "Console User Info UID 501 Console User alice"; log "User Logged in"; exit 0'
fake absent "$begin"'; log "Console User Info UID 0 Console User root"; log "User Not Logged in console user is nil"; exit 49'
fake failed "$begin"'; log "Caught exception in ExecutePrcess:namelaunch: reason:/bin/sh: Permission denied"
log "Console User Info UID 0 Console User (null)"; log "User Not Logged in console user is nil"; exit 49'
fake crashed 'log "Is Any User Logged in Check Begin "; kill -SEGV $$'
fake hung 'exec sleep 300'
fake hung_after_log "$begin"'; exec sleep 300'
fake stopped 'kill -STOP $$; exec sleep 300'
fake deaf 'trap "" TERM; kill -STOP $$; exec sleep 300'
# 49 with less than the whole answer: each must stop the deployment.
fake early "$begin"'; exit 49'
fake silent 'exit 49'
fake info_only "$begin"'; log "Console User Info UID 0 Console User root"; exit 49'
fake cut_off "$begin"'; log "Console User Info UID 0 Console User root"; printf "2027-01-02 10:00:00.000 console-user-check[1:1] User Not Logged in cons" >&2; exit 49'
fake answer_only "$begin"'; log "User Not Logged in console user is nil"; exit 49'
fake uid_failed "$begin"'; log "Caught exception in ExecutePrcess:namestatus: reason:/usr/bin/id exited with status 1 and wrote nothing"
log "Console User Info UID (null) Console User root"; log "User Not Logged in console user is nil"; exit 49'
# An owner the check did not read, or read as nothing, is no evidence of nobody.
fake owner_unread "$begin"'; log "Console User Info UID 0 Console User (null)"; log "User Not Logged in console user is nil"; exit 49'
fake owner_empty "$begin"'; log "Console User Info UID 0 Console User "; log "User Not Logged in console user is nil"; exit 49'
fake stdout_after "$begin"'; log "Console User Info UID 0 Console User root"; log "User Not Logged in console user is nil"; echo "a stray line"; exit 49'
# What a check prints on its standard output stays out of every script's output.
fake present_noisy 'echo "<result>absent</result>"; '"$begin"'; log "Console User Info UID 501 Console User alice"; log "User Logged in"; exit 0'
# A check that ignores SIGTERM, with a child that does too and would outlive
# it; and one that does not, an administrator's own script around the tool,
# whose child would outlive it all the same.
fake deaf_parent 'trap "" TERM; sleep 300 & echo $! >'"$work"'/deaf_parent.child; wait'
fake parent 'sleep 300 & echo $! >'"$work"'/parent.child; wait'
# A check whose log is more than a pipe holds.
# shellcheck disable=SC2016 # expanded in the fake
fake absent_long "$begin"'; i=0; while [ $i -lt 3000 ]; do log "stat: line $i of the lookup'"'"'s own"; i=$((i+1)); done
log "Console User Info UID 0 Console User root"; log "User Not Logged in console user is nil"; exit 49'

# A wrapper that never ends fails the whole test at CTest's timeout: no
# watchdog of the test's own, whose late kill could reach a pid the system
# has since given to another process.
bounded() { "$@"; }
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
  case $check in
    missing | silent) ;;
    # The check's own log is passed on.
    *) grep -q '^2027-01-02 10:00:00.000 console-user-check\[' "$work/err" ||
         fail "$label, $check: the check's log was not passed on: $(cat "$work/err")" ;;
  esac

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
early|1|no|without its whole answer|1|unknown|1
silent|1|no|without its whole answer|1|unknown|1
info_only|1|no|without its whole answer|1|unknown|1
cut_off|1|no|without its whole answer|1|unknown|1
answer_only|1|no|without its whole answer|1|unknown|1
uid_failed|1|no|could not find out who is at the console|1|unknown|1
stdout_after|1|no|without its whole answer|1|unknown|1
owner_unread|1|no|did not read who owns the console|1|unknown|1
owner_empty|1|no|did not read who owns the console|1|unknown|1
present_noisy|75|no|a user is at the console; postponing|75|present|1
EOF
}
if takes sh; then answers "$examples" "/bin/sh"; fi

# The same under each /bin/sh a Mac can have that this system offers: bash
# in sh mode (a Mac's own, there bash 3.2), dash, and zsh as sh. Each is
# run as "sh", as a Mac's /bin/sh runs it, through the examples' first line.
for shell in $(shells); do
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

# Munki passes the preflight its run type: only the unattended one (auto)
# is held back while someone is there; a run a person asked for, or one
# at the login window, goes on without a check; anything else (no
# argument, an installer package's path, a new run type) is checked.
#   run type | check | preflight status | the check ran
munki() {  # EXAMPLES LABEL
local examples=$1 label=$2
while IFS='|' read -r runtype check want ran; do
  rm -f "$work/$check.pid"
  status=0
  if [ -n "$runtype" ]; then
    run "$examples/installer-preflight.sh" "$runtype" >"$work/out" 2>&1 || status=$?
  else
    run "$examples/installer-preflight.sh" >"$work/out" 2>&1 || status=$?
  fi
  [ "$status" = "$want" ] || fail "$label, preflight, run type '$runtype', $check: exited $status, not $want: $(cat "$work/out")"
  [ -s "$work/$check.pid" ] && got=yes || got=no
  [ "$got" = "$ran" ] || fail "$label, preflight, run type '$runtype': the check ran: $got, not $ran"
done <<'EOF'
auto|present|1|yes
auto|absent|0|yes
manualcheck|present|0|no
installwithnologout|present|0|no
logoutinstall|present|0|no
checkandinstallatstartup|present|0|no
|present|1|yes
a-run-type-to-come|present|1|yes
/Volumes/Install/patch.pkg|present|1|yes
EOF
}
if takes sh; then munki "$examples" "/bin/sh"; fi
for shell in $(shells); do
  if [ -d "$work/as-$shell" ]; then munki "$work/as-$shell" "$shell as sh"; fi
done

# The cases of no shell in particular, in part sh.
if takes sh; then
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
# A standard error that does not drain (a full pipe nobody reads): the
# copy of the log is cut at the limit (or, for a check stopped at the
# limit, after the grace), and the wrapper ends within the limit and twice
# the grace, exit 1, does not deploy, and leaves nothing behind. A grace of
# a second, set for the test.
mkfifo "$work/undrained"
for check in absent_long hung_after_log; do
  exec 7<>"$work/undrained"
  dd if=/dev/zero bs=65536 count=1 >&7 2>/dev/null
  rm -f "$work/deployed"
  start=$(now)
  status=0
  CONSOLE_USER_CHECK=$work/$check CONSOLE_USER_CHECK_LIMIT=2 CONSOLE_USER_CHECK_GRACE=1 "$wrapper" \
    touch "$work/deployed" 2>"$work/undrained" &
  leader=$!
  wait "$leader" || status=$?
  took=$((($(now) - start) / 1000))
  # Before the reader goes: a copy still blocked on it would be left behind.
  # Within half a second: the watchdog's grace here is 1 s.
  settled 5 "$leader"
  nothing_left "$leader" "$check, a standard error that does not drain"
  exec 7>&-
  [ "$status" = 1 ] || fail "$check, a standard error that does not drain: the wrapper exited $status, not 1"
  [ ! -e "$work/deployed" ] || fail "$check, a standard error that does not drain: deployed"
  [ "$took" -le 6000 ] || fail "$check, a standard error that does not drain: the wrapper took $took ms, past 2 s and twice 1 s"
done
status=0
CONSOLE_USER_CHECK=$work/absent CONSOLE_USER_CHECK_GRACE=0 "$wrapper" true 2>"$work/err" || status=$?
[ "$status" = 2 ] || fail "a grace of 0: the wrapper exited $status, not 2"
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
fi

# The limit: a hung check and a stopped one end at it; one that is stopped
# and ignores SIGTERM ends at SIGKILL, after the grace: a grace of 1 s set
# for the test, and the shipped 5 s (an empty grace) once, under /bin/sh.
# Times in ms.
#   check | grace | shortest | longest
limits() {  # EXAMPLES LABEL [ROW]
local wrapper=$1/deploy-unless-user-at-console.sh label=$2
while IFS='|' read -r check grace shortest longest; do
  [ -n "$check" ] || continue
  rm -f "$work/$check.pid" "$work/deployed"
  start=$(now)
  status=0
  if [ -n "$grace" ]; then export CONSOLE_USER_CHECK_GRACE="$grace"; else unset CONSOLE_USER_CHECK_GRACE; fi
  CONSOLE_USER_CHECK=$work/$check CONSOLE_USER_CHECK_LIMIT=1 bounded "$wrapper" touch "$work/deployed" 2>"$work/err" ||
    status=$?
  unset CONSOLE_USER_CHECK_GRACE
  took=$((($(now) - start) / 1000))
  [ "$status" = 1 ] || fail "$label, $check: the wrapper exited $status at its limit, not 1"
  [ ! -e "$work/deployed" ] || fail "$label, $check: deployed at the limit"
  grep -q 'the check did not end within 1 s' "$work/err" || fail "$label, $check: no word of the limit: $(cat "$work/err")"
  if [ "$took" -lt "$shortest" ] || [ "$took" -gt "$longest" ]; then
    fail "$label, $check: the wrapper took $took ms, not $shortest to $longest"
  fi
  pid=$(cat "$work/$check.pid" 2>/dev/null)
  if alive "$pid"; then
    fail "$label, $check: the check ($pid) outlived the wrapper"
    kill -s KILL "$pid"
  fi
  child=$(cat "$work/$check.child" 2>/dev/null)
  rm -f "$work/$check.child"
  if [ -n "$child" ] && alive "$child"; then
    fail "$label, $check: the check's child ($child) outlived the wrapper"
    kill -s KILL "$child"
  fi
done <<EOF
hung|1|900|5000
stopped|1|900|5000
parent|1|900|5000
deaf|1|1800|5000
deaf_parent|1|1800|5000
${3:-}
EOF
}
if takes sh; then limits "$examples" "/bin/sh" 'deaf||5800|10000'; fi
for shell in $(shells); do
  if [ -d "$work/as-$shell" ]; then limits "$work/as-$shell" "$shell as sh"; fi
done

# Terminated itself, the wrapper takes the check and its watchdog along:
# nothing is left in the process group of its job. Ended by its pid alone,
# as an MDM agent at its own time limit ends the script it started, each
# kit script takes the wrapper, its watchdog and the check with it at once,
# and dies of that signal: nothing is left in the process group of its job.
# Under /bin/sh and under each shell a Mac's /bin/sh can be.
signals() {  # EXAMPLES LABEL
local examples=$1 label=$2 wrapper=$1/deploy-unless-user-at-console.sh
for signal in TERM INT HUP; do
  rm -f "$work/parent.pid" "$work/parent.child"
  CONSOLE_USER_CHECK=$work/parent "$wrapper" true 2>"$work/err" &
  leader=$!
  for _ in $(seq 100); do [ -s "$work/parent.child" ] && break; sleep 0.05; done
  pid=$(cat "$work/parent.pid" 2>/dev/null)
  child=$(cat "$work/parent.child" 2>/dev/null)
  [ "$(ps -o pgid= -p "$leader" | tr -d ' ')" = "$leader" ] || fail "$label, $signal: the wrapper does not lead its job's group"
  kill -s "$signal" "$leader"
  status=0
  wait "$leader" || status=$?
  case $signal in TERM) want=143 ;; INT) want=130 ;; HUP) want=129 ;; esac
  [ "$status" = "$want" ] || fail "$label, SIG$signal: the wrapper exited $status, not $want"
  settled 30 "$leader" "$pid" "$child"
  nothing_left "$leader" "$label, SIG$signal"
  for left in "$pid" "$child"; do
    if alive "$left"; then
      fail "$label, SIG$signal: the check or its child ($left) outlived the wrapper"
      kill -s KILL "$left"
    fi
  done
done
for script in mdm-preinstall.sh inventory-attribute.sh installer-preflight.sh; do
  for signal in TERM INT HUP; do
    rm -f "$work/parent.pid" "$work/parent.child"
    CONSOLE_USER_CHECK=$work/parent "$examples/$script" >"$work/out" 2>"$work/err" &
    leader=$!
    for _ in $(seq 100); do [ -s "$work/parent.child" ] && break; sleep 0.05; done
    pid=$(cat "$work/parent.pid" 2>/dev/null)
    child=$(cat "$work/parent.child" 2>/dev/null)
    start=$(now)
    kill -s "$signal" "$leader"
    status=0
    wait "$leader" || status=$?
    took=$((($(now) - start) / 1000))
    case $signal in TERM) want=143 ;; INT) want=130 ;; HUP) want=129 ;; esac
    [ "$status" = "$want" ] || fail "$label, $script, SIG$signal to its pid: exited $status, not $want"
    [ "$took" -lt 3000 ] || fail "$label, $script, SIG$signal to its pid: took $took ms to end"
    # Its own last word names the signal that ended it (the wrapper's says SIGTERM, which it was sent).
    case $script in inventory-attribute.sh) said=$(tail -n 1 "$work/err") ;; *) said=$(tail -n 1 "$work/out") ;; esac
    case $said in
      *"terminated by SIG$signal;"*) ;;
      *) fail "$label, $script, SIG$signal to its pid: its last line does not name SIG$signal: $said" ;;
    esac
    settled 30 "$leader" "$pid" "$child"
    nothing_left "$leader" "$label, $script, SIG$signal to its pid"
    for left in "$pid" "$child"; do
      if alive "$left"; then
        fail "$label, $script, SIG$signal to its pid: the check or its child ($left) outlived it"
        kill -s KILL "$left"
      fi
    done
  done
done
}
if [ "$job_control" = 1 ]; then
  if takes sh; then signals "$examples" "/bin/sh"; fi
  for shell in $(shells); do
    if [ -d "$work/as-$shell" ]; then signals "$work/as-$shell" "$shell as sh"; fi
  done
else
  echo "not run: the cases that end a job by its pid (no job control in this shell)"
fi

if takes sh; then
# Without CONSOLE_USER_CHECK, the installed wrapper runs the installed
# binary by its full path, with no PATH that leads to one: it answers, and its log
# comes through.
rm -f "$work/deployed"
status=0
bounded env -u CONSOLE_USER_CHECK PATH=/usr/bin:/bin "$wrapper" touch "$work/deployed" 2>"$work/err" || status=$?
case $status in
  75) [ ! -e "$work/deployed" ] || fail "installed binary: postponed, yet deployed" ;;
  0) [ -e "$work/deployed" ] || fail "installed binary: went ahead, yet did not deploy" ;;
  *) fail "installed binary: the wrapper exited $status: $(cat "$work/err")" ;;
esac
grep -q 'console-user-check\[[0-9]*:[0-9]*\] Is Any User Logged in Check Begin' "$work/err" ||
  fail "installed binary: its log did not come through: $(cat "$work/err")"

# Through the installed wrapper and the installed binary: the check's log
# on a small file system that is full as the check starts and has room
# again during its UID lookup (on a Mac, purgeable space comes back by
# itself), with a console lookup that fails. What was lost, the failure
# entry among it, is told of in the log, and the wrapper never deploys.
# As root, in a mount namespace of its own (unshare), over a stat and an
# id of the test's own.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
  mkdir -p "$work/small"
  cp /usr/bin/id "$work/real-id"
  printf '#!/bin/sh\necho "stat: cannot stat /dev/console" >&2\nexit 1\n' >"$work/fake-stat"
  printf '#!/bin/sh\nrm -f %s/filler\nexec %s "$@"\n' "$work/small" "$work/real-id" >"$work/fake-id"
  chmod +x "$work/fake-stat" "$work/fake-id"
  rm -f "$work/deployed"
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  env -u CONSOLE_USER_CHECK unshare -m sh -c '
    stat=$(readlink -f "$(PATH=$(getconf PATH) command -v stat)")
    mount -t tmpfs -o size=256k tmpfs "$1" && mount --bind "$2" "$stat" && mount --bind "$3" /usr/bin/id || exit 99
    dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null
    TMPDIR=$1 exec "$4" touch "$5"' sh "$work/small" "$work/fake-stat" "$work/fake-id" "$wrapper" "$work/deployed" \
    2>"$work/err" || status=$?
  [ "$status" = 1 ] || fail "a log on a file system full for a while: the wrapper exited $status, not 1: $(cat "$work/err")"
  [ ! -e "$work/deployed" ] || fail "a log on a file system full for a while: deployed"
  grep -q 'Caught exception in ExecutePrcess:nameinternal: reason:console-user-check could not write [0-9]* log entries' \
    "$work/err" || fail "a log on a file system full for a while: no word of the lost entries: $(cat "$work/err")"
else
  echo "not run: the installed binary's log on a file system full for a while (needs root and unshare -m)"
fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "examples: every case passed"
