#!/usr/bin/env bash
# scripts/select-xcode.sh against a folder of fake Xcodes laid out as the
# runner images lay them out: releases, betas, release candidates, and
# symlinks that point to any of them.
# Usage: tests/select_xcode_test.sh SELECT_XCODE_SCRIPT
set -euo pipefail
select=${1:?usage: tests/select_xcode_test.sh SELECT_XCODE_SCRIPT}
apps=$(mktemp -d)
trap 'rm -rf "$apps"' EXIT
fake() {  # FOLDER VERSION BUILD
  mkdir -p "$apps/$1/Contents"
  printf '<plist version="1.0">\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>%s</string>\n\t<key>ProductBuildVersion</key>\n\t<string>%s</string>\n</dict>\n</plist>\n' \
    "$2" "$3" >"$apps/$1/Contents/version.plist"
}
fake Xcode_16.4.app 16.4 16F6
fake Xcode_26.4.1.app 26.4.1 17E202
fake Xcode_26.5.app 26.5 17F42
fake Xcode_26.10_beta.app 26.10 17K5012f
fake Xcode_26.6_Release_Candidate_2.app 26.6 17F113
fake Xcode_26.7.app 26.7 17G5001a  # a beta in a release's clothes
fake Xcode_27.0.app 27.0 18A100
ln -s Xcode_26.6_Release_Candidate_2.app "$apps/Xcode_26.6.app"
ln -s Xcode_26.10_beta.app "$apps/Xcode_26.10.app"
ln -s Xcode_26.5.app "$apps/Xcode.app"
failures=0
check() {  # WHY WANT MAJOR
  local got
  got=$("$select" "$3" "$apps" 2>/dev/null) || got="(none)"
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1: got $got, not $2" >&2
    failures=$((failures + 1))
  fi
}
check "the newest 26 release, not a beta, a candidate or a symlink to one" "$apps/Xcode_26.5.app" 26
check "another major" "$apps/Xcode_27.0.app" 27
check "no release of that major" "(none)" 25
fake Xcode_26.10.1.app 26.10.1 17K90
check "by version, not by name (26.10.1 after 26.5)" "$apps/Xcode_26.10.1.app" 26
[ "$failures" -eq 0 ] || exit 1
echo "select-xcode: every case passed"
