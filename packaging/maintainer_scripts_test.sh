#!/bin/sh
# The package's maintainer scripts, run as dpkg runs them, in the order it does, on a scratch root
# with Debian's own deb-systemd-helper and deb-systemd-invoke; skips (77) where they are missing.
#
#   maintainer_scripts_test.sh PACKAGING-DIR                  the administrator's choice
#   maintainer_scripts_test.sh PACKAGING-DIR service-manager  the service's runs
#
# The first keeps the choice to enable the service across removing and installing the package
# again, forgets it on purge, and purges only what the service made; the scripts get the scratch
# root as DPKG_ROOT, so no service manager is asked. The second shows when the scripts start,
# restart and stop the service where systemd runs: it needs root and a private mount namespace,
# in which /run/systemd/system exists, and a stand-in systemctl that keeps the service's state;
# skips (77) without them. There the scripts see no DPKG_ROOT, and the helpers are given the
# scratch root as theirs, so that they work on its files (and ask its policy-rc.d, which is
# absent, rather than the host's).
set -eu
packaging=$1
mode=${2:-}
helper=$(command -v deb-systemd-helper) || { echo "deb-systemd-helper is missing"; exit 77; }
invoke=$(command -v deb-systemd-invoke) || { echo "deb-systemd-invoke is missing"; exit 77; }
if [ "$mode" = service-manager ] && [ -z "${CORVANE_PRIVATE_MOUNTS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no private mount namespace (needs root and unshare): skipped"
    exit 77
  fi
  CORVANE_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private /bin/sh "$0" "$@"
fi

scripts=$packaging/debian
unit_file=$packaging/systemd/CorvaneAgent.service
root=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$root" "$work"' EXIT
export DPKG_MAINTSCRIPT_PACKAGE=corvane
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
# A package installed again after a removal is configured with the version last configured, which
# dpkg keeps for a removed package that has a postrm.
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
admin_disables() { rm -f "$wants"; }
enabled() { [ -L "$wants" ]; }
disabled() { [ ! -e "$wants" ] && [ ! -L "$wants" ]; }

choice_test() {
  export DPKG_ROOT="$root"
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
  admin_disables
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
}

# The stand-in service manager: systemctl as the scripts and deb-systemd-invoke call it. The
# service is enabled when its link is there and runs while the file "active" exists; what the
# manager does is written to "events", one word a line: reloaded, started, restarted, stopped.
make_service_manager() {
  mkdir -p "$work/bin" "$work/manager"
  cat >"$work/bin/systemctl" <<SCRIPT
#!/bin/sh
action=
for arg in "\$@"; do
  case \$arg in
    -*) ;;
    *) [ -n "\$action" ] || action=\$arg ;;
  esac
done
active=$work/manager/active
event() { echo "\$1" >>"$work/manager/events"; }
case \$action in
  daemon-reload) event reloaded ;;
  is-enabled) if [ -L "$wants" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  is-active) [ -e "\$active" ] ;;
  start) [ -e "\$active" ] || { event started; : >"\$active"; } ;;
  restart) if [ -e "\$active" ]; then event restarted; else event started; : >"\$active"; fi ;;
  try-restart) [ ! -e "\$active" ] || event restarted ;;
  stop) [ ! -e "\$active" ] || { event stopped; rm "\$active"; } ;;
  *) echo "systemctl stand-in: unexpected \$*" >&2; exit 1 ;;
esac
SCRIPT
  for tool in helper invoke; do
    eval "real=\$$tool"
    printf '#!/bin/sh\nDPKG_ROOT=%s exec %s "$@"\n' "$root" "$real" >"$work/bin/${real##*/}"
  done
  chmod 755 "$work/bin/"*
  PATH=$work/bin:$PATH
}
runs() { [ -e "$work/manager/active" ]; }
stopped() { [ ! -e "$work/manager/active" ]; }
admin_starts() { : >"$work/manager/active"; }
admin_stops() { rm -f "$work/manager/active"; }
forget_events() { : >"$work/manager/events"; }
happened() { grep -qx "$1" "$work/manager/events"; }
did_not_happen() { ! happened "$1"; }
manager_not_asked() { [ ! -s "$work/manager/events" ]; }

service_manager_test() {
  unset DPKG_ROOT
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/systemd/system
  make_service_manager

  forget_events
  dpkg_install
  check "a first installation does not reload the service manager" happened reloaded
  check "a first installation starts a disabled service" stopped
  check "a first installation enables the service" disabled

  admin_enables
  admin_starts
  forget_events
  dpkg_install 0.1.0
  check "an upgrade does not restart the running service" happened restarted
  check "the service does not run after an upgrade" runs

  admin_disables
  forget_events
  dpkg_install 0.1.0
  check "an upgrade does not restart a service that runs though disabled" happened restarted
  admin_enables
  admin_stops
  dpkg_install 0.1.0
  check "an upgrade does not start an enabled service that was stopped" runs

  # Installing again after a removal, with the version dpkg keeps or, should it keep none, as a
  # first installation.
  for previous in 0.1.0 ""; do
    dpkg_remove
    check "removal does not stop the service" stopped
    check "removal does not keep the administrator's links" enabled
    forget_events
    dpkg_install "$previous"
    check "installing again (previous version '$previous') does not start the enabled service" runs
    check "installing again (previous version '$previous') does not keep it enabled" enabled
  done

  admin_disables
  admin_stops
  dpkg_remove
  forget_events
  dpkg_install 0.1.0
  check "installing again does not reload the service manager" happened reloaded
  check "installing again starts a disabled service" did_not_happen started

  # A removal that fails after prerm stopped the service: dpkg configures the package again.
  admin_enables
  admin_starts
  DPKG_MAINTSCRIPT_NAME=prerm "$scripts/prerm" remove
  check "prerm does not stop the service for a removal" stopped
  DPKG_MAINTSCRIPT_NAME=postinst "$scripts/postinst" abort-remove
  check "an aborted removal does not start the enabled service again" runs

  # Where systemd does not run, the choice is still kept and the manager never asked.
  rmdir /run/systemd/system
  dpkg_remove
  forget_events
  dpkg_install 0.1.0
  check "without systemd the service manager is asked" manager_not_asked
  check "without systemd installing again does not keep the service enabled" enabled
}

case $mode in
  "") choice_test ;;
  service-manager) service_manager_test ;;
  *) echo "unknown mode: $mode"; exit 2 ;;
esac
exit $fail
