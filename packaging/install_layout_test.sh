#!/bin/sh
# `cmake --install` lays out the programs, the client's link and the unit where the unit file and
# the agent expect them, and the package's copyright, changelog, description of the configuration
# and manual page where Debian keeps them, and lists every one of them in install_manifest.txt, so that a removal by the manifest
# leaves nothing behind. Installs into a scratch DESTDIR; the manifest it writes replaces the build
# folder's. The Debian package that CPack makes of the same build, in a scratch folder, holds the
# same files and depends on what the programs need besides the libraries they link.
set -eu
build=$1
root=$(mktemp -d)
pack=$(mktemp -d)
trap 'rm -rf "$root" "$pack"' EXIT
DESTDIR=$root cmake --install "$build" >"$pack/install.log" 2>&1 ||
  { cat "$pack/install.log"; exit 1; }
fail=0
paths="/usr/lib/corvane/corvane /usr/lib/corvane/Corvane.Agent.DeploymentWorker
  /usr/lib/systemd/system/CorvaneAgent.service /usr/bin/corvane /usr/share/doc/corvane/copyright
  /usr/share/doc/corvane/changelog.gz /usr/share/doc/corvane/configuration.md.gz
  /usr/share/man/man1/corvane.1.gz"
documents="/usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz
  /usr/share/doc/corvane/configuration.md.gz /usr/share/man/man1/corvane.1.gz"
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
# The manual page points to the description of the configuration, which holds the complete example.
gzip -dc "$root/usr/share/man/man1/corvane.1.gz" |
  grep -q '/usr/share/doc/corvane/configuration\.md\.gz' ||
  { echo "the manual page does not name the description of the configuration"; fail=1; }
gzip -dc "$root/usr/share/doc/corvane/configuration.md.gz" | grep -qx '## A complete example' ||
  { echo "the installed description of the configuration has no complete example"; fail=1; }

cpack --config "$build/CPackConfig.cmake" -B "$pack" >"$pack/cpack.log" 2>&1 ||
  { cat "$pack/cpack.log"; exit 1; }
deb=$(ls "$pack"/corvane_*.deb)
dpkg-deb --contents "$deb" >"$pack/contents"
for path in $paths; do
  grep -Eq "^[-l]\S+ root/root +[0-9]+ \S+ \S+ \.$path( -> .*)?$" "$pack/contents" ||
    { echo "not in the package: $path"; fail=1; }
done
for path in $documents; do
  grep -Eq "^-rw-r--r-- .* \.$path$" "$pack/contents" ||
    { echo "$path is not 0644 in the package"; fail=1; }
done
# Opened on first use or started rather than linked (libcurl, libmsi, osslsigncode), and the CA
# certificates with which the service checks every TLS peer, which libcurl only recommends.
depends=", $(dpkg-deb --field "$deb" Depends),"
for dependency in "libcurl4 (>= 7.88)" libmsi0 osslsigncode ca-certificates; do
  case $depends in
    *", $dependency,"*) ;;
    *) echo "the package does not depend on $dependency: $depends"; fail=1 ;;
  esac
done
exit $fail
