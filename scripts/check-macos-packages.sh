#!/usr/bin/env bash
# Checks the release packages of a Mac build, on a Mac: the tarball and the
# installer package each hold exactly the installed files
# (scripts/package-files.txt), the tarball laid out from the prefix down as
# on Linux, the package installing them under /usr/local; the binary in
# each is universal, with no weak import; and each is signed as the release
# says: ad hoc (unsigned), or with the hardened runtime, a secure timestamp
# and Developer ID identities, notarized and stapled (signed).
# Usage: scripts/check-macos-packages.sh TARBALL PACKAGE unsigned|signed
set -euo pipefail
tarball=${1:?usage: scripts/check-macos-packages.sh TARBALL PACKAGE unsigned|signed}
package=${2:?usage: scripts/check-macos-packages.sh TARBALL PACKAGE unsigned|signed}
signing=${3:?usage: scripts/check-macos-packages.sh TARBALL PACKAGE unsigned|signed}
here=$(cd "$(dirname "$0")" && pwd)
expected=$(cat "$here/package-files.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}
same_files() {  # WHAT FILES
  if [ "$2" != "$expected" ]; then
    fail "$1 holds:"$'\n'"$2"$'\n'"not:"$'\n'"$expected"
  fi
}
check_binary() {  # WHAT BINARY
  local archs
  archs=$(lipo -archs "$2")
  case " $archs " in
    *" x86_64 "*" arm64 "* | *" arm64 "*" x86_64 "*) ;;
    *) fail "$1: the binary is not universal ($archs)" ;;
  esac
  "$here/check-macos-imports.sh" "$2" || fail "$1: imports"
  codesign --verify --strict --verbose=2 "$2" || fail "$1: the binary's signature does not verify"
  local details
  details=$(codesign --display --verbose=4 "$2" 2>&1)
  if [ "$signing" = signed ]; then
    grep -q '^Authority=Developer ID Application: ' <<<"$details" || fail "$1: not signed by a Developer ID Application"
    grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]*\(runtime\)' <<<"$details" || fail "$1: no hardened runtime"
    grep -q '^Timestamp=' <<<"$details" || fail "$1: no secure timestamp"
  else
    grep -q '^Signature=adhoc' <<<"$details" || fail "$1: an unsigned release's binary is not signed ad hoc"
  fi
}

# The tarball: one top folder, and below it the files as installed.
mkdir "$work/tarball"
tar -xzf "$tarball" -C "$work/tarball"
top=$(find "$work/tarball" -mindepth 1 -maxdepth 1)
[ "$(wc -l <<<"$top")" -eq 1 ] || fail "the tarball has more than one top folder"
same_files "the tarball" "$(cd "$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
check_binary "the tarball" "$top/bin/console-user-check"

# The package: each component's payload, where its install-location puts it.
pkgutil --expand-full "$package" "$work/package"
installed=$(
  for component in "$work/package"/*.pkg; do
    location=$(sed -n 's/.*install-location="\([^"]*\)".*/\1/p' "$component/PackageInfo" | head -n 1)
    (cd "$component/Payload" && find . -type f | sed "s|^\./|${location%/}/|")
  done | LC_ALL=C sort
)
same_files "the package (under /usr/local)" "$(sed -n 's|^/usr/local/||p' <<<"$installed")"
if grep -qv "^/usr/local/" <<<"$installed"; then fail "the package installs outside /usr/local: $installed"; fi
check_binary "the package" "$(find "$work/package" -path '*/Payload/*bin/console-user-check' -type f | head -n 1)"

if [ "$signing" = signed ]; then
  pkgutil --check-signature "$package" | tee "$work/signature"
  grep -q 'Developer ID Installer: ' "$work/signature" || fail "the package is not signed by a Developer ID Installer"
  xcrun stapler validate "$package" || fail "no notarization ticket stapled to the package"
  spctl --assess --type install --verbose=2 "$package" || fail "Gatekeeper refuses the package"
fi
[ "$status" -eq 0 ] && echo "$(basename "$tarball"), $(basename "$package"): checked ($signing)"
exit "$status"
