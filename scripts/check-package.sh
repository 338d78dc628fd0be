#!/usr/bin/env bash
# Makes the release tarball of a configured and built tree with CPack and
# checks it: its SHA-256 sum, and that it holds the stripped binary (which
# runs, answers 0 or 49 and names its version), the manual page, the
# documents, the examples (naming the tool where the tarball is meant to be
# unpacked: the configured prefix), and nothing else.
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
for needed in cpack file strings sha256sum; do
  command -v "$needed" >/dev/null || { echo "skipped: no $needed here"; exit 0; }
done
build=${1:?usage: scripts/check-package.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
rm -f "$build"/console-user-check-*.tar.gz*
(cd "$build" && cpack -G TGZ >/dev/null)
tarball=$(ls "$build"/console-user-check-"$version"-*.tar.gz)
(cd "$build" && sha256sum -c "$(basename "$tarball").sha256")

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$tarball" -C "$unpacked"
top="$unpacked/$(basename "$tarball" .tar.gz)"
# The installed files, one list for every package (sorted).
expected=$(cat "$(dirname "$0")/package-files.txt")
files=$(cd "$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$files" != "$expected" ]; then
  printf 'the tarball holds:\n%s\nnot:\n%s\n' "$files" "$expected" >&2
  exit 1
fi
case $(file "$top/bin/console-user-check") in
  *", stripped"*) ;;
  *) echo "the binary in the tarball is not stripped" >&2; exit 1 ;;
esac
grep -q "@(#)console-user-check $version" <(strings "$top/bin/console-user-check") ||
  { echo "the binary does not name version $version" >&2; exit 1; }
grep -q "^.TH CONSOLE-USER-CHECK 1 .* \"console-user-check $version\"" "$top/share/man/man1/console-user-check.1" ||
  { echo "the manual page does not name version $version" >&2; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
grep -qxF "check=\${CONSOLE_USER_CHECK:-$prefix/bin/console-user-check}" \
  "$top/share/console-user-check/examples/deploy-unless-user-at-console.sh" ||
  { echo "the deployment example does not name $prefix/bin/console-user-check" >&2; exit 1; }
status=0
"$top/bin/console-user-check" 2>/dev/null || status=$?
case $status in
  0 | 49) ;;
  *) echo "the packaged binary answered $status" >&2; exit 1 ;;
esac

# Unpacked into a prefix as the README says, over folders that are another
# user's, group-writable and setgid (as Homebrew leaves /usr/local/bin and
# /usr/local/share on an Intel Mac, or an administrator's shared group), it
# adds files and changes no folder's owner or mode, setgid included. The
# README gives one command for a Mac's tar, which is libarchive's bsdtar,
# and one for GNU tar, whose --no-same-permissions clears setgid on a
# folder that is there already.
over_prefix() {  # WHAT TAR OPTION...
  local what=$1 tar=$2 prefix
  shift 2
  prefix=$(mktemp -d "$unpacked/prefix.XXXXXX")
  mkdir -p "$prefix/bin" "$prefix/share/man/man1"
  chown 501:20 "$prefix/bin" "$prefix/share" "$prefix/share/man" "$prefix/share/man/man1"
  chmod 2775 "$prefix/bin" "$prefix/share" "$prefix/share/man" "$prefix/share/man/man1"
  (umask 022 && "$tar" -xzf "$tarball" -C "$prefix" --strip-components 1 "$@")
  for folder in bin share share/man share/man/man1; do
    [ "$(stat -c '%u:%g %a' "$prefix/$folder")" = "501:20 2775" ] ||
      { echo "$what changed $folder to $(stat -c '%u:%g %a' "$prefix/$folder")" >&2; exit 1; }
  done
  # Root's, mode 755; its group is the setgid folder's.
  [ "$(stat -c '%u %a' "$prefix/bin/console-user-check")" = "0 755" ] ||
    { echo "$what installed the binary as $(stat -c '%u:%g %a' "$prefix/bin/console-user-check")" >&2; exit 1; }
  # The installed README's links lead to files of the installed tree.
  local docs=$prefix/share/doc/console-user-check link
  grep -o '](\([^)#]*\)' "$docs/README.md" | sed 's/^](//' | grep -v '^https\?:' | sort -u | while IFS= read -r link; do
    [ -e "$docs/$link" ] || { echo "$what: the installed README links to $link, which is not installed" >&2; exit 1; }
  done || exit 1
  # Undone by the guide's own steps, its two lines run under this prefix.
  local steps
  steps=$(sed -n '/^while IFS= read -r f; do sudo rm -f/,/^sudo rmdir/p' "$root/docs/deploying.md" |
    sed -e 's/sudo //g' -e "s|/usr/local|$prefix|g")
  [ -n "$steps" ] || { echo "docs/deploying.md no longer gives the tarball's uninstall steps" >&2; exit 1; }
  sh -c "$steps" || { echo "$what: the guide's uninstall steps failed" >&2; exit 1; }
  local left
  left=$(find "$prefix" -mindepth 1 | sed "s|^$prefix/||" | grep -v -x -e bin -e share -e share/man -e share/man/man1 -e share/doc) ||
    true
  [ -z "$left" ] || { printf '%s: the guide'"'"'s uninstall steps left:\n%s\n' "$what" "$left" >&2; exit 1; }
}
if [ "$(id -u)" != 0 ]; then
  echo "not checked: unpacking over another user's folders needs root"
else
  if command -v bsdtar >/dev/null; then
    over_prefix "bsdtar with the README's command" bsdtar --no-same-owner --no-same-permissions
  else
    echo "not checked: no bsdtar (Debian: libarchive-tools) to unpack as a Mac does"
  fi
  over_prefix "GNU tar with the README's command for it" tar --no-same-owner --no-overwrite-dir
fi
echo "$(basename "$tarball"): $(wc -c <"$tarball") bytes, checked"
