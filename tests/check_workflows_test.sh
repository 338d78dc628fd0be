#!/usr/bin/env bash
# scripts/check-workflows.py against small workflows: a sound one passes,
# and each fault fails it with its own message.
# Usage: tests/check_workflows_test.sh CHECK_WORKFLOWS_SCRIPT PYTHON
set -uo pipefail
check=${1:?usage: tests/check_workflows_test.sh CHECK_WORKFLOWS_SCRIPT PYTHON}
python=${2:?usage: tests/check_workflows_test.sh CHECK_WORKFLOWS_SCRIPT PYTHON}
if ! "$python" -c 'import yaml' 2>/dev/null; then
  echo "skipped: $python has no yaml module (Debian: python3-yaml)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2016 # backquotes as the document writes them
echo 'Supported runner labels: `ubuntu-latest`, `macos-26`' >"$work/labels.md"
checkout='actions/checkout@08c6903cd8c0fde910a37f88322edcfb5dd907a8  # v5.0.0'
# workflow RUNS_ON TIMEOUT USES RUN_LINES...: one job of one step with `uses`,
# one `run` step of the lines given.
workflow() {
  local runs_on=$1 timeout=$2 uses=$3
  shift 3
  printf 'on: push\njobs:\n  build:\n    runs-on: %s\n' "$runs_on"
  [ -z "$timeout" ] || printf '    timeout-minutes: %s\n' "$timeout"
  printf '    steps:\n      - uses: %s\n      - run: |\n' "$uses"
  printf '          %s\n' "$@"
  printf '  called:\n    uses: ./.github/workflows/other.yml\n'
}
failures=0
#   why | runs-on | timeout | uses | first run line | message (empty: passes)
while IFS='|' read -r why runs_on timeout uses first message; do
  [ -n "$why" ] || continue
  workflow "$runs_on" "$timeout" "${uses:-$checkout}" "$first" "make" >"$work/w.yml"
  out=$("$python" "$check" "$work/labels.md" "$work/w.yml" 2>&1)
  status=$?
  if [ -z "$message" ]; then
    [ "$status" -eq 0 ] || { echo "FAIL: $why: refused: $out" >&2; failures=$((failures + 1)); }
  elif [ "$status" -eq 0 ] || ! grep -qF "$message" <<<"$out"; then
    echo "FAIL: $why: status $status, without '$message': $out" >&2
    failures=$((failures + 1))
  fi
done <<'EOF'
sound|ubuntu-latest|10||set -euo pipefail|
an unsupported runner|ubuntu-20.04|10||set -euo pipefail|runs on 'ubuntu-20.04', not a supported label
no time limit|ubuntu-latest|||set -euo pipefail|has no timeout-minutes
an action pinned by tag|ubuntu-latest|10|actions/upload-artifact@v5|set -euo pipefail|pin it by its full commit SHA
an action pinned by branch|ubuntu-latest|10|someone/action@main|set -euo pipefail|pin it by its full commit SHA
a SHA without its version|ubuntu-latest|10|actions/upload-artifact@330a01c490aca151604b8cf639adc76d48f6c5d4|set -euo pipefail|no version comment
an old checkout, by SHA|ubuntu-latest|10|actions/checkout@11bd71901bbe5b1630ceea73d27597364c9af683  # v4.2.2|set -euo pipefail|v5 or later is needed
a multi-line step without set -euo pipefail|ubuntu-latest|10||cd build|does not start with 'set -euo pipefail'
EOF
[ "$failures" -eq 0 ] || exit 1
echo "check-workflows: every case passed"
