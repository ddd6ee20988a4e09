#!/usr/bin/env bash
# dns-listen with fake IP: dig gets an address of fake-ip-range, the same one
# after a restart, and dig -x of it names the domain again.
# ctest-label: sanitized
set -euo pipefail
cli="$1"
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

source "$(dirname "$0")/lib/ports.sh"
source "$(dirname "$0")/lib/needs.sh"
need_tools dig
dns_port=$(free_port)
socks_port=$(free_port)
cat > "$work/profile.conf" <<CONF
[General]
dns-server = 127.0.0.1:9
socks-listen = 127.0.0.1:$socks_port
dns-listen = 127.0.0.1:$dns_port

[Tun]
fake-ip = true
fake-ip-range = 198.18.0.0/15
CONF

run=0
start() {
  run=$((run + 1))
  log="$work/log.$run"
  QUOR_DATA_DIR="$work/data" "$cli" -c "$work/profile.conf" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "DNS server listening" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server did not start"; cat "$log"; exit 1
}
stop() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }
ask() { dig +short +time=2 +tries=2 @127.0.0.1 -p "$dns_port" "$@"; }
in_range() { [[ "$1" =~ ^198\.1[89]\.[0-9]+\.[0-9]+$ ]]; }

start
ip1=$(ask www.example.test) || { echo "dig failed"; cat "$log"; exit 1; }
in_range "$ip1" || { echo "not a fake IP: '$ip1'"; exit 1; }
[ "$(ask -x "$ip1")" = "www.example.test." ] || { echo "reverse lookup failed"; exit 1; }
stop
grep -q '"www.example.test"' "$work/data/state/fakeip.json" || { echo "table not saved"; exit 1; }

start
ip2=$(ask www.example.test) || { echo "dig failed after restart"; cat "$log"; exit 1; }
[ "$ip1" = "$ip2" ] || { echo "fake IP changed across restart: $ip1 -> $ip2"; exit 1; }
[ "$(ask -x "$ip2")" = "www.example.test." ] || { echo "reverse lookup after restart failed"; exit 1; }
stop
echo "ok: $ip1 stable across restart"
