#!/usr/bin/env bash
# A profile whose [Rule] holds bad lines starts anyway: each bad line gets its
# warning, and the routing-ready line counts only the rules that were kept.
# ctest-label: sanitized
set -u
cli="$1"
dir="$(mktemp -d)"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$dir/profile.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$port
dns-server = 127.0.0.1
proxy-test-url = http://127.0.0.1:1/
internet-test-url = http://127.0.0.1:1/

[Rule]
IP-CIDR,10.0.0.0/33,DIRECT
MATCH,DIRECT
AND,((DOMAIN,a.test),(FINAL,DIRECT)),REJECT
DOMAIN,blocked.test,REJECT
IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
FINAL,DIRECT
CONF

QUOR_DATA_DIR="$dir/data" "$cli" -c "$dir/profile.conf" >"$dir/out" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 100); do
  grep -q "routing ready" "$dir/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done

fail=0
expect() {
  grep -qF -- "$1" "$dir/out" || { echo "missing: $1"; fail=1; }
}
expect "rule CIDR '10.0.0.0/33' is invalid, dropped"
expect "rule type 'MATCH' is not yet supported, skipped"
expect "logic rule AND,((DOMAIN,a.test),(FINAL,DIRECT)) cannot contain FINAL, dropping entire rule"
expect "routing ready: 3 rule(s)"
# The warnings come before the router is ready.
ready="$(grep -n "routing ready" "$dir/out" | head -1 | cut -d: -f1)"
cidr="$(grep -n "10.0.0.0/33" "$dir/out" | head -1 | cut -d: -f1)"
if [ -n "$ready" ] && [ -n "$cidr" ] && [ "$cidr" -gt "$ready" ]; then echo "warning after the ready line"; fail=1; fi
if [ "$fail" != 0 ]; then echo "--- output:"; cat "$dir/out"; exit 1; fi
echo "rules bad lines: ok"
