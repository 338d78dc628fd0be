#!/usr/bin/env bash
# Prints the newest released Xcode of one major version among the Xcodes in
# a folder: never a beta or a release candidate, whatever a symlink such as
# Xcode_26.6.app points to. A beta's build number ends in a letter (17F5022i);
# a candidate's folder says so (Xcode_26.6_Release_Candidate_2.app).
# Usage: scripts/select-xcode.sh MAJOR [FOLDER]   (FOLDER: /Applications)
set -euo pipefail
major=${1:?usage: scripts/select-xcode.sh MAJOR [FOLDER]}
folder=${2:-/Applications}
plist_value() {  # KEY PLIST: a string value of an XML property list
  sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}" "$2"
}
best=''
best_version=''
for app in "$folder"/Xcode*.app; do
  [ -d "$app" ] || continue
  real=$(cd -P "$app" && pwd)
  case ${real##*/} in
    *[Bb]eta* | *Release_Candidate* | *_RC* | *RC.app) continue ;;
  esac
  plist=$real/Contents/version.plist
  [ -f "$plist" ] || continue
  version=$(plist_value CFBundleShortVersionString "$plist")
  build=$(plist_value ProductBuildVersion "$plist")
  case $build in '' | *[a-z]) continue ;; esac
  case $version in "$major" | "$major".*) ;; *) continue ;; esac
  if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "$best_version" "$version" | sort -V | tail -n 1)" = "$version" ]; then
    best=$real best_version=$version
  fi
done
if [ -z "$best" ]; then
  echo "no released Xcode $major.x in $folder" >&2
  exit 1
fi
echo "$best"
