#!/usr/bin/env bash
# Fails when a macOS binary, in any of its slices, has a weak import or
# links a library other than libSystem and the C++ runtime, and lists what
# it found. A weak import is what a call newer than the deployment target
# becomes: NULL on an older Mac, and the first call a crash there.
# Runs on a Mac with its own nm and otool, and elsewhere with LLVM's
# (llvm-nm, llvm-otool on PATH); NM and OTOOL name others, as the cross build
# does.
# Usage: scripts/check-macos-imports.sh BINARY
set -euo pipefail
binary=${1:?usage: scripts/check-macos-imports.sh BINARY}
if [ "$(uname -s)" = Darwin ]; then
  nm=${NM:-nm}
  otool=${OTOOL:-otool}
else
  nm=${NM:-llvm-nm}
  otool=${OTOOL:-llvm-otool}
fi
allowed='^(/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+\.1\.dylib)$'

# Undefined symbols bound weakly; weak definitions (inline C++) are fine.
weak_symbols=$("$nm" -m -arch all "$binary" | grep -E '\(undefined\) weak' || true)
# Libraries linked weakly, or any library but the allowed ones.
weak_libraries=$("$otool" -arch all -l "$binary" | grep -A2 'LC_LOAD_WEAK_DYLIB' | awk '$1 == "name" { print $2 }' || true)
# Only library lines, which otool indents: Apple's otool heads each slice of
# a universal binary with an unindented "BINARY (architecture ARCH):" line,
# which for an absolute path would look like one.
libraries=$("$otool" -arch all -L "$binary" |
  sed -n 's/^[[:space:]]\{1,\}\(\/.*\) (compatibility version.*$/\1/p' | sort -u)
others=$(grep -Ev "$allowed" <<<"$libraries" || true)

status=0
if [ -n "$weak_symbols" ]; then
  printf '%s: weak imports:\n%s\n' "$binary" "$weak_symbols" >&2
  status=1
fi
if [ -n "$weak_libraries" ]; then
  printf '%s: weakly linked libraries:\n%s\n' "$binary" "$weak_libraries" >&2
  status=1
fi
if [ -n "$others" ]; then
  printf '%s: links libraries beyond libSystem and the C++ runtime:\n%s\n' "$binary" "$others" >&2
  status=1
fi
if [ -z "$libraries" ]; then
  echo "$binary: no libraries found: not a Mach-O binary, or the tools could not read it" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "$binary: no weak imports; links only $(tr '\n' ' ' <<<"$libraries")"
fi
exit "$status"
