#!/usr/bin/env bash
# The profiles under examples/ start the way the README runs them (from the
# source folder, with -c) and carry traffic: local-mixed.conf fetches direct;
# shadowsocks-url-test.conf sends a name of its rule set through its first
# Shadowsocks server (ss-server) and everything else direct. Only the ports,
# the DNS server and the test URLs of a copy are moved to private loopback
# ones; every other line is the example's own.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
SRC="${QUOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
need_tools ss-server nginx dnsmasq dig curl python3

web_start 1
# quor's DNS gives the rule-set name an address outside the LAN set, so only
# the rule set can route it; ss-server's DNS points it at nginx.
QDNS=$(freeport)
SSDNS=$(freeport)
for pair in "$QDNS 198.51.100.7" "$SSDNS 127.0.0.1"; do
  set -- $pair
  dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$1" --listen-address=127.0.0.1 \
    --bind-interfaces --address=/example.com/"$2" --address=/direct.test/127.0.0.1 >/dev/null 2>&1 &
  PIDS+=($!)
done
for port in "$QDNS" "$SSDNS"; do
  for _ in $(seq 50); do
    [ -n "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$port" www.example.com A)" ] && break
    sleep 0.1
  done
done

# start_example NAME: a copy of examples/NAME.conf with free ports, run from
# the source folder; waits for the mixed listener.
start_example() {
  MIX=$(freeport)
  SSA=$(freeport)
  SSB=$(freeport)
  sed -e "s/127\.0\.0\.1:7890/127.0.0.1:$MIX/" -e "s/, 8388,/, $SSA,/" -e "s/, 8389,/, $SSB,/" \
    -e "s/^dns-server = .*/dns-server = 127.0.0.1:$QDNS/" \
    -e "s|http://127\.0\.0\.1:9/generate_204|http://127.0.0.1:$WEB/|" \
    "$SRC/examples/$1.conf" >"$T/$1.conf"
  (cd "$SRC" && exec "$CLI" -c "$T/$1.conf") >"$T/$1.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  # The listener opens a moment before the start line is written.
  started() {
    for _ in $(seq 100); do
      grep -qF "quor started, event loop running" "$T/$1.out" && return 0
      sleep 0.1
    done
    return 1
  }
  if waitport "$MIX" && started "$1"; then
    ok "$1: starts"
  else
    bad "$1: did not start"; cat "$T/$1.out"
  fi
  # Every entry, group and rule of an example builds: nothing is left out.
  if grep -E "skipped|dropped|could not be opened|not implemented" "$T/$1.out"; then
    bad "$1: a line of the example was left out"
  fi
}

# fetch LABEL URL: the small file through the mixed listener.
fetch() {
  if curl -sf --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/got" "$2" &&
    [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$BIGSUM" ]; then
    ok "$1"
  else
    bad "$1"; tail -20 "$T/$EX.out"
  fi
}

EX=local-mixed
start_example "$EX"
fetch "$EX: direct fetch" "http://direct.test:$WEB/big.bin"
quor_stop

EX=shadowsocks-url-test
start_example "$EX"
ss-server -s 127.0.0.1 -p "$SSA" -m chacha20-ietf-poly1305 -k example-password -d "127.0.0.1:$SSDNS" \
  >"$T/ss-server.log" 2>&1 &
SPID=$!
PIDS+=($SPID)
waitport "$SSA" || bad "ss-server did not listen"
fetch "$EX: a rule-set name through Shadowsocks" "http://www.example.com:$WEB/big.bin"
fetch "$EX: other names direct" "http://direct.test:$WEB/big.bin"
# Without the server the rule-set name has nowhere to go; direct traffic still flows.
kill "$SPID" 2>/dev/null; wait "$SPID" 2>/dev/null
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://www.example.com:$WEB/big.bin"; then
  bad "$EX: the rule-set name did not go through Shadowsocks"
else
  ok "$EX: the rule-set name needs the Shadowsocks server"
fi
fetch "$EX: direct without the server" "http://direct.test:$WEB/big.bin"
quor_stop

exit $fail
