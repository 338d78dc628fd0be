#!/usr/bin/env bash
# Fails unless TAG is "v" and the version in CMakeLists.txt, and the
# changelog has a dated entry for that version.
# Usage: scripts/check-release-tag.sh TAG [SOURCE_DIR]
set -euo pipefail
tag=${1:?usage: scripts/check-release-tag.sh TAG [SOURCE_DIR]}
source_dir=${2:-$(dirname "$0")/..}
version=$(sed -n 's/^project(console-user-check VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $source_dir/CMakeLists.txt" >&2; exit 1; }
if [ "$tag" != "v$version" ]; then
  echo "the tag $tag is not v$version, the version in CMakeLists.txt" >&2
  exit 1
fi
grep -Eq "^## \[$version\] - [0-9]{4}-[0-9]{2}-[0-9]{2}$" "$source_dir/CHANGELOG.md" ||
  { echo "CHANGELOG.md has no dated entry '## [$version] - YYYY-MM-DD'" >&2; exit 1; }
echo "tag $tag: version $version, in the changelog"
