#!/bin/sh
# The package's maintainer scripts keep the administrator's choice to enable the service across
# removing and installing the package again, forget it on purge, and purge only what the service
# made. Runs them as dpkg does, in the order it does, on a scratch root (DPKG_ROOT) with Debian's
# own deb-systemd-helper; skips (77) where that helper is missing. No service manager is asked.
set -eu
scripts=$1/debian
unit_file=$1/systemd/CorvaneAgent.service
command -v deb-systemd-helper >/dev/null || { echo "deb-systemd-helper is missing"; exit 77; }
DPKG_ROOT=$(mktemp -d)
root=$DPKG_ROOT
trap 'rm -rf "$root"' EXIT
export DPKG_ROOT DPKG_MAINTSCRIPT_PACKAGE=corvane
unit=/usr/lib/systemd/system/CorvaneAgent.service
wants=$root/etc/systemd/system/multi-user.target.wants/CorvaneAgent.service
state=$root/var/lib/systemd/deb-systemd-helper-enabled/CorvaneAgent.service.dsh-also
fail=0
check() {  # check WHAT TEST...
  what=$1
  shift
  "$@" || { echo "FAIL: $what"; fail=1; }
}

# dpkg's steps: unpack (the unit arrives), configure, and the removal around the unit going away.
dpkg_install() {  # dpkg_install [PREVIOUS-VERSION]
  mkdir -p "$root/usr/lib/systemd/system"
  cp "$unit_file" "$root$unit"
  DPKG_MAINTSCRIPT_NAME=postinst "$scripts/postinst" configure "${1:-}"
}
dpkg_remove() {
  DPKG_MAINTSCRIPT_NAME=prerm "$scripts/prerm" remove
  rm -f "$root$unit"
  DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" remove
}
dpkg_purge() {
  DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" purge
}
admin_enables() {  # what `systemctl enable` makes
  mkdir -p "$(dirname "$wants")"
  ln -sf "$unit" "$wants"
}
enabled() { [ -L "$wants" ]; }
disabled() { [ ! -e "$wants" ] && [ ! -L "$wants" ]; }

dpkg_install
check "installing enables the service" disabled
check "installing records the links enabling would make" grep -qx "${wants#"$root"}" "$state"
dpkg_remove
dpkg_install 0.1.0
check "a disabled service is enabled after removing and installing again" disabled

admin_enables
dpkg_install 0.1.0
check "an upgrade keeps the service enabled" enabled
dpkg_remove
check "removal keeps the administrator's links" enabled
dpkg_install 0.1.0
check "an enabled service is not enabled after removing and installing again" enabled
rm "$wants"  # the administrator disables it
dpkg_remove
dpkg_install 0.1.0
check "a service disabled after being enabled is enabled after removing and installing again" \
  disabled
admin_enables

# Purge forgets the choice and removes what the service made, and only that.
mkdir -p "$root/var/lib/CorvaneAgent/state" "$root/etc/corvane/certificate-stores"
echo key >"$root/etc/corvane/machine.key"
echo data >"$root/var/lib/CorvaneAgent/state/agent-state.json"
dpkg_remove
dpkg_purge
check "purge leaves the service's enabling link" disabled
check "purge leaves deb-systemd-helper's state" test ! -e "$state"
check "purge leaves the data directory" test ! -e "$root/var/lib/CorvaneAgent"
check "purge leaves the machine key" test ! -e "$root/etc/corvane/machine.key"
check "purge removes /etc/corvane while it holds the certificate stores" \
  test -d "$root/etc/corvane/certificate-stores"
dpkg_install
check "installing after a purge enables the service" disabled
dpkg_remove
rmdir "$root/etc/corvane/certificate-stores"
dpkg_purge
check "purge leaves an empty /etc/corvane" test ! -e "$root/etc/corvane"
exit $fail
