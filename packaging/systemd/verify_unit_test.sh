#!/bin/sh
# systemd-analyze verify must accept the service unit without a warning. The unit is checked
# inside a scratch root that holds the host's system units and a stand-in for the installed
# program, so that the check needs no installation. Skipped (77) without systemd-analyze.
set -eu
unit_dir=$(cd "$(dirname "$0")" && pwd)
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze absent: skipped"; exit 77; }
[ -d /usr/lib/systemd/system ] || { echo "no system units on this host: skipped"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/corvane" "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
printf '#!/bin/sh\n' >"$root/usr/lib/corvane/corvane"
chmod 755 "$root/usr/lib/corvane/corvane"
cp "$unit_dir/CorvaneAgent.service" "$root/etc/systemd/system/"

if ! systemd-analyze verify --man=no --root="$root" CorvaneAgent.service >"$root/out" 2>&1; then
  cat "$root/out"
  exit 1
fi
if [ -s "$root/out" ]; then
  echo "systemd-analyze warned:"
  cat "$root/out"
  exit 1
fi
for line in 'Documentation=man:corvane(1)' 'Type=notify' 'ExecStart=/usr/lib/corvane/corvane run' \
  'Restart=on-failure' 'RestartSec=60' 'StartLimitIntervalSec=0' 'TimeoutStartSec=30' \
  'RuntimeDirectory=CorvaneAgent' \
  'UMask=0077' 'PrivateTmp=yes' 'ProtectKernelTunables=yes' 'ProtectKernelModules=yes' \
  'ProtectKernelLogs=yes' 'ProtectControlGroups=yes' 'ProtectClock=yes' 'ProtectHostname=yes' \
  'RestrictRealtime=yes' 'RestrictSUIDSGID=yes' 'LockPersonality=yes' 'RestrictNamespaces=yes' \
  'SystemCallArchitectures=native' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'; do
  grep -qx "$line" "$unit_dir/CorvaneAgent.service" || { echo "missing: $line"; exit 1; }
done
# Together these would make every program the agent starts a restricted caller of its socket.
if grep -q '^NoNewPrivileges=yes' "$unit_dir/CorvaneAgent.service" &&
  grep -q '^SystemCallFilter=' "$unit_dir/CorvaneAgent.service"; then
  echo "NoNewPrivileges= with SystemCallFilter= refuses the agent's own hooks"
  exit 1
fi
echo "unit accepted"
