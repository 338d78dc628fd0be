#!/usr/bin/env bash
# scripts/check-macos-imports.sh against stand-in nm and otool that print
# what Apple's tools and LLVM's print for a universal binary: Apple's otool
# heads each slice with "BINARY (architecture ARCH):", LLVM's does not. Each
# layout with the binary named by a relative and by an absolute path, for a
# clean binary and for one with a foreign library, a weakly linked library
# or a weak import.
# Usage: tests/check_macos_imports_test.sh CHECK_MACOS_IMPORTS_SCRIPT
set -euo pipefail
check=${1:?usage: tests/check_macos_imports_test.sh CHECK_MACOS_IMPORTS_SCRIPT}
check=$(cd "$(dirname "$check")" && pwd)/$(basename "$check")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/out"
: >"$work/out/console-user-check"

# FAKE_LAYOUT apple|llvm, FAKE_CASE clean|foreign|weak-library|weak-symbol
cat >"$work/bin/otool" <<'FAKE'
#!/usr/bin/env bash
mode=$3 binary=${4:?}
for arch in x86_64 arm64; do
  if [ "$FAKE_LAYOUT" = apple ]; then printf '%s (architecture %s):\n' "$binary" "$arch"; fi
  if [ "$mode" = -L ]; then
    printf '\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1800.101.0)\n'
    printf '\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1351.0.0)\n'
    if [ "$FAKE_CASE" = foreign ] || [ "$FAKE_CASE" = weak-library ]; then
      printf '\t/opt/homebrew/lib/libintl.8.dylib (compatibility version 13.0.0, current version 13.0.0)\n'
    fi
  else
    printf 'Load command 12\n          cmd LC_LOAD_DYLIB\n      cmdsize 56\n         name /usr/lib/libSystem.B.dylib (offset 24)\n'
    if [ "$FAKE_CASE" = weak-library ]; then
      printf 'Load command 13\n          cmd LC_LOAD_WEAK_DYLIB\n      cmdsize 64\n         name /opt/homebrew/lib/libintl.8.dylib (offset 24)\n'
    fi
  fi
done
FAKE
cat >"$work/bin/nm" <<'FAKE'
#!/usr/bin/env bash
echo '                 (undefined) external _close (from libSystem)'
if [ "$FAKE_CASE" = weak-symbol ]; then echo '                 (undefined) weak external _pipe2 (from libSystem)'; fi
FAKE
chmod +x "$work/bin/otool" "$work/bin/nm"

failures=0
for layout in apple llvm; do
  for path in out/console-user-check "$work/out/console-user-check"; do
    for case in clean foreign weak-library weak-symbol; do
      want=1
      [ "$case" = clean ] && want=0
      got=0
      (cd "$work" && FAKE_LAYOUT=$layout FAKE_CASE=$case NM="$work/bin/nm" OTOOL="$work/bin/otool" \
        "$check" "$path") >"$work/said" 2>&1 || got=$?
      if [ "$got" != "$want" ]; then
        echo "FAIL: $layout layout, $case binary at $path: status $got, not $want" >&2
        sed 's/^/  /' "$work/said" >&2
        failures=$((failures + 1))
      fi
    done
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "check-macos-imports: every layout, path and case passed"
