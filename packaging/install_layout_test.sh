#!/bin/sh
# `cmake --install` lays out the programs, the client's link and the unit where the unit file and
# the agent expect them, and the package's copyright, changelog and manual page where Debian keeps
# them, and lists every one of them in install_manifest.txt, so that a removal by the manifest
# leaves nothing behind. Installs into a scratch DESTDIR; the manifest it writes replaces the build
# folder's.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root" "$root.log"' EXIT
DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
fail=0
paths="/usr/lib/corvane/corvane /usr/lib/corvane/Corvane.Agent.DeploymentWorker
  /usr/lib/systemd/system/CorvaneAgent.service /usr/bin/corvane /usr/share/doc/corvane/copyright
  /usr/share/doc/corvane/changelog.gz /usr/share/man/man1/corvane.1.gz"
documents="/usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz
  /usr/share/man/man1/corvane.1.gz"
for path in $paths; do
  [ -e "$root$path" ] || { echo "not installed: $path"; fail=1; }
  grep -qx "$path" "$build/install_manifest.txt" || { echo "not in install_manifest.txt: $path"; fail=1; }
done
[ "$(readlink "$root/usr/bin/corvane")" = ../lib/corvane/corvane ] ||
  { echo "/usr/bin/corvane is not the link ../lib/corvane/corvane"; fail=1; }
version=$("$root/usr/bin/corvane" version) || { echo "the installed client does not run"; fail=1; }
# The changelog's latest entry is the version the programs report, and so is the manual page's.
top=$(gzip -dc "$root/usr/share/doc/corvane/changelog.gz" | head -n 1)
case $top in
  "corvane ($version) "*) ;;
  *) echo "the changelog's latest entry is not version $version: $top"; fail=1 ;;
esac
gzip -dc "$root/usr/share/man/man1/corvane.1.gz" |
  grep -q "^\.TH CORVANE 1 .* \"corvane $version\" " ||
  { echo "the manual page is not that of version $version"; fail=1; }
for path in $documents; do
  [ "$(stat -c %a "$root$path")" = 644 ] || { echo "$path is not 0644"; fail=1; }
done
exit $fail
