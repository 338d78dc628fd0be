#!/usr/bin/env bash
# Checks a universal macOS build: both architectures; each slice's minimum
# macOS: the build's deployment target for x86_64, and that or 11.0,
# whichever is later, for arm64 (which starts at 11.0); and no weak import
# and no library but libSystem and the C++ runtime (check-macos-imports.sh).
# Usage: scripts/check-macos-binary.sh BINARY CMAKE_CACHE   (on a Mac)
set -euo pipefail
binary=${1:?usage: scripts/check-macos-binary.sh BINARY CMAKE_CACHE}
cache=${2:?usage: scripts/check-macos-binary.sh BINARY CMAKE_CACHE}
target=$(sed -n 's/^CMAKE_OSX_DEPLOYMENT_TARGET:[A-Z]*=//p' "$cache")
[ -n "$target" ] || { echo "no deployment target in $cache" >&2; exit 1; }

archs=$(lipo -archs "$binary")
echo "$binary: $archs; deployment target $target"
for arch in x86_64 arm64; do
  case " $archs " in
    *" $arch "*) ;;
    *) echo "no $arch slice" >&2; exit 1 ;;
  esac
done

# LC_BUILD_VERSION's minos, or LC_VERSION_MIN_MACOSX's version for old targets.
minimum() {
  otool -arch "$1" -l "$binary" |
    awk '/LC_BUILD_VERSION|LC_VERSION_MIN_MACOSX/ { found = 1 } found && ($1 == "minos" || $1 == "version") { print $2; exit }'
}
later() { printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1; }
status=0
for arch in x86_64 arm64; do
  want=$target
  if [ "$arch" = arm64 ]; then want=$(later "$target" 11.0); fi
  got=$(minimum "$arch")
  echo "$arch: minimum macOS $got (want $want)"
  if [ "$(later "$got" "$want")" != "$want" ] || [ "$(later "$want" "$got")" != "$got" ]; then status=1; fi
done
vtool -show-build "$binary" || true
"$(dirname "$0")/check-macos-imports.sh" "$binary" || status=1
exit "$status"
