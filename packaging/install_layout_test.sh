#!/bin/sh
# `cmake --install` lays out the programs, the client's link and the unit where the unit file and
# the agent expect them, and lists every one of them in install_manifest.txt, so that a removal by
# the manifest leaves nothing behind. Installs into a scratch DESTDIR; the manifest it writes
# replaces the build folder's.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
fail=0
for path in /usr/lib/corvane/corvane /usr/lib/corvane/Corvane.Agent.DeploymentWorker \
  /usr/lib/systemd/system/CorvaneAgent.service /usr/bin/corvane; do
  [ -e "$root$path" ] || { echo "not installed: $path"; fail=1; }
  grep -qx "$path" "$build/install_manifest.txt" || { echo "not in install_manifest.txt: $path"; fail=1; }
done
[ "$(readlink "$root/usr/bin/corvane")" = ../lib/corvane/corvane ] ||
  { echo "/usr/bin/corvane is not the link ../lib/corvane/corvane"; fail=1; }
"$root/usr/bin/corvane" version >/dev/null || { echo "the installed client does not run"; fail=1; }
exit $fail
