#!/usr/bin/env bash
# scripts/demo with the programs of this build: the agent obtains the certificate, which verifies
# against pebble's issuing chain and names both demo names, and every started process is stopped;
# the agent is driven by its command-line client alone; a second run needs no cleaning; a step
# that fails names itself and its log, and every process started before it is stopped; a stop
# request (as Ctrl-C) stops them too.
#
#   demo_script_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'umount "$work/full" 2>/dev/null || true; rm -rf "$work"' EXIT
BUILD_DIR=$(cd "$1" && pwd)
export BUILD_DIR DEMO_SCRATCH=$work
failures=0

fault() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_in CASE OUTPUT TEXT...: each TEXT appears in OUTPUT.
expect_in() {
  local name=$1 out=$2 text
  shift 2
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fault "$name: no \"$text\" in the output"
  done
}

# expect_stopped CASE OUTPUT: every process the demo reported started is gone.
expect_stopped() {
  local pid
  while read -r pid; do
    if kill -0 "$pid" 2>/dev/null; then
      fault "$1: pid $pid still runs"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done < <(sed -n 's/.* started (pid \([0-9]*\))$/\1/p' <<<"$2")
}

# run CASE WANT_STATUS [ENV=VALUE...]: runs the demo, checks its exit status, sets $out.
run() {
  local name=$1 want=$2 status=0
  shift 2
  out=$(env "$@" "$root/scripts/demo" --no-build 2>&1) || status=$?
  [ "$status" -eq "$want" ] || fault "$name: exit status $status, want $want"$'\n'"$out"
}

# expect_certificate CASE OUTPUT: the run's certificate verifies against pebble's issuing chain
# and names both demo names.
expect_certificate() {
  local scratch names
  scratch=$(sed -n 's/^demo: scratch folder //p' <<<"$2" | tail -n 1)
  if [ ! -s "$scratch/certificate.pem" ]; then
    fault "$1: no certificate in ${scratch:-the scratch folder}"
    return
  fi
  openssl verify -CAfile "$scratch/pebble-roots.pem" -untrusted \
    "$scratch/pebble-intermediates.pem" "$scratch/certificate.pem" >/dev/null ||
    fault "$1: the certificate does not verify against pebble's chain"
  names=$(openssl x509 -in "$scratch/certificate.pem" -noout -ext subjectAltName)
  for name in DNS:www.demo.test DNS:demo.test; do
    grep -qw -- "$name" <<<"$names" || fault "$1: the certificate does not name $name"
  done
}

# expect_installed CASE OUTPUT: the installed PEM output's chain verifies against pebble's issuing
# chain, its key belongs to its certificate, and the files are the owner's alone.
expect_installed() {
  local scratch certs name mode
  scratch=$(sed -n 's/^demo: scratch folder //p' <<<"$2" | tail -n 1)
  certs="$scratch/certs"
  if [ ! -s "$certs/demo-crt.pem" ] || [ ! -s "$certs/demo-key.pem" ]; then
    fault "$1: no installed PEM files in $certs"
    return
  fi
  openssl verify -CAfile "$scratch/pebble-roots.pem" -untrusted "$certs/demo-chain-only.pem" \
    "$certs/demo-crt.pem" >/dev/null || fault "$1: the installed chain does not verify"
  [ "$(openssl pkey -in "$certs/demo-key.pem" -pubout)" = \
    "$(openssl x509 -in "$certs/demo-crt.pem" -noout -pubkey)" ] ||
    fault "$1: the installed key does not belong to the installed certificate"
  for name in demo-crt.pem demo-chain.pem demo-chain-only.pem demo-key.pem; do
    mode=$(stat -c %a "$certs/$name")
    [ $((8#$mode & 8#077)) -eq 0 ] || fault "$1: $name has mode $mode, not owner-only"
  done
}

# Which of the host's /etc/corvane and /etc/corvane/machine.key exist.
host_machine_files() {
  local path
  for path in /etc/corvane /etc/corvane/machine.key; do
    if [ -e "$path" ]; then echo "$path"; fi
  done
}
host_machine_files_before=$(host_machine_files)

# The demo talks to the agent only through the agent's own command-line client.
if grep -n -- '--unix-socket' "$root/scripts/demo"; then
  fault "scripts/demo still calls the agent with curl --unix-socket"
fi

for attempt in "first run" "second run"; do
  run "$attempt" 0
  expect_in "$attempt" "$out" "fake platform started" "pebble started" "ACME directory https://127.0.0.1:" "agent service started" \
    "API key validated and saved" "Secret stored" "Certificate issued and protected locally" \
    "subject   CN=www.demo.test" "certificate.pem: OK" "Done in" "agent service stopped" \
    "pebble stopped" "fake platform stopped" "delegation domain=www.demo.test" \
    "delegation domain=demo.test" "The installed PEM files" "demo-crt.pem" \
    "SHA-256 of the issued generation"
  expect_stopped "$attempt" "$out"
  expect_certificate "$attempt" "$out"
  expect_installed "$attempt" "$out"
done

# A platform that knows another key than the demo's: the agent's registration is refused.
mkdir -p "$work/other/src/cmd/corvane" "$work/other/testing/programs"
ln -s "$BUILD_DIR/src/cmd/corvane/corvane" "$work/other/src/cmd/corvane/corvane"
ln -s "$BUILD_DIR/testing/programs/corvane-service-manager" "$BUILD_DIR/testing/programs/corvane-cover" \
  "$work/other/testing/programs/"
printf 'crv_other.not-the-demo-key\n' >"$work/other/key"
printf '#!/bin/sh\nexec "%s" "$@" --api-key-file "%s"\n' \
  "$BUILD_DIR/testing/programs/corvane-fake-platform" "$work/other/key" \
  >"$work/other/testing/programs/corvane-fake-platform"
chmod +x "$work/other/testing/programs/corvane-fake-platform"
run "refused registration" 1 BUILD_DIR="$work/other"
expect_in "refused registration" "$out" 'step "Registering the agent' "register: auth:" \
  "its log is $work/corvane-demo." "agent service stopped" "pebble stopped" \
  "fake platform stopped"
expect_stopped "refused registration" "$out"

run "pebble missing" 1 PEBBLE="$work/no-pebble"
expect_in "pebble missing" "$out" 'step "Checking the programs" failed' "no-pebble is missing"

run "pebble ends at once" 1 PEBBLE=/bin/false
expect_in "pebble ends at once" "$out" 'step "Starting pebble' "its log is $work/corvane-demo." \
  "fake platform stopped"
expect_stopped "pebble ends at once" "$out"

# A pebble that never answers, and a stop request while the demo waits for it.
printf '#!/bin/sh\nexec sleep 60\n' >"$work/silent-pebble"
chmod +x "$work/silent-pebble"
PEBBLE="$work/silent-pebble" "$root/scripts/demo" --no-build >"$work/stopped.out" 2>&1 &
demo=$!
for _ in $(seq 100); do
  grep -q "pebble started" "$work/stopped.out" && break
  sleep 0.1
done
kill -TERM "$demo"
status=0
wait "$demo" || status=$?
out=$(cat "$work/stopped.out")
[ "$status" -eq 130 ] || fault "stop request: exit status $status, want 130"$'\n'"$out"
expect_in "stop request" "$out" "demo: interrupted" "pebble stopped" "fake platform stopped"
expect_stopped "stop request" "$out"

# A scratch parent with no room left: the failing step says so, whichever step it is.
mkdir -p "$work/full"
if mount -t tmpfs -o size=48k tmpfs "$work/full" 2>/dev/null; then
  run "full scratch parent" 1 DEMO_SCRATCH="$work/full"
  umount "$work/full"
  expect_in "full scratch parent" "$out" "demo: the file system of $work/full/corvane-demo." \
    "is full" "fake platform stopped"
  expect_stopped "full scratch parent" "$out"
fi

# The demo's machine key stays with the demo: the host's /etc/corvane and its machine key exist
# exactly when they did before.
[ "$(host_machine_files)" = "$host_machine_files_before" ] ||
  fault "the host's /etc/corvane or its machine key came or went"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
