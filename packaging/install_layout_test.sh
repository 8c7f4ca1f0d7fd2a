#!/bin/sh
# `cmake --install` lays out the programs, the client's link and the unit where the unit file and
# the agent expect them, and the package's copyright and changelog where Debian keeps them, and
# lists every one of them in install_manifest.txt, so that a removal by the manifest leaves nothing
# behind. Installs into a scratch DESTDIR; the manifest it writes replaces the build folder's.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
fail=0
for path in /usr/lib/corvane/corvane /usr/lib/corvane/Corvane.Agent.DeploymentWorker \
  /usr/lib/systemd/system/CorvaneAgent.service /usr/bin/corvane \
  /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz; do
  [ -e "$root$path" ] || { echo "not installed: $path"; fail=1; }
  grep -qx "$path" "$build/install_manifest.txt" || { echo "not in install_manifest.txt: $path"; fail=1; }
done
[ "$(readlink "$root/usr/bin/corvane")" = ../lib/corvane/corvane ] ||
  { echo "/usr/bin/corvane is not the link ../lib/corvane/corvane"; fail=1; }
version=$("$root/usr/bin/corvane" version) || { echo "the installed client does not run"; fail=1; }
# The changelog's latest entry is the version the programs report.
top=$(gzip -dc "$root/usr/share/doc/corvane/changelog.gz" | head -n 1)
case $top in
  "corvane ($version) "*) ;;
  *) echo "the changelog's latest entry is not version $version: $top"; fail=1 ;;
esac
for path in /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz; do
  [ "$(stat -c %a "$root$path")" = 644 ] || { echo "$path is not 0644"; fail=1; }
done
exit $fail
