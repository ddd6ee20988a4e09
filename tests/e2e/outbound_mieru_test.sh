#!/usr/bin/env bash
# Mieru outbounds end to end against the Mieru test server: curl through
# quor's mixed listener and FINAL,p fetches a 20 MB file from nginx with the
# same sha256, with an empty traffic pattern and with one (encoded by protoc)
# that sets the low-entropy mode and TCP fragmentation; UDP DNS reaches
# dnsmasq through the session; quor with its clock 180 s off is refused and
# tells the user to check the clock; unusable entries are skipped with their
# warnings.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/mieru_server"
PROTO_DIR="${QUOR_SOURCE_DIR:-$(dirname "$0")/../..}/tests/tunnel/mieru"
need_tools nginx dnsmasq dig curl python3 protoc faketime
FAKELIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
[ -n "$FAKELIB" ] || missing libfaketime
[ -x "$FIX" ] || { echo "FAIL mieru_server not built at $FIX"; exit 1; }

web_start 20
dns_start

fixture_start() { fixture_start_as mieru "$FIX" --user alice --password "pa ss"; }
pattern() {
  printf '%s' "$1" | protoc --encode=TrafficPattern -I "$PROTO_DIR" "$PROTO_DIR/traffic_pattern.proto" | base64 -w0
}

fixture_start
ENTRY="p = mieru, 127.0.0.1, $FP, username=alice, password=pa ss"

quor_start "$ENTRY"
fetch_ok "empty traffic pattern"
udp_ok "mieru UDP association"
if grep -q "open cmd=3 target=127.0.0.1:$DNSQ" "$T/mieru.log"; then
  ok "UDP session names the first datagram's destination"
else
  bad "no UDP association at the server"
  cat "$T/mieru.log"
fi
quor_stop

TP=$(pattern 'tcpFragment { enable: true maxSleepMs: 5 } lowEntropy { mode: 2 maskRotation: 3 }')
quor_start "$ENTRY, traffic-pattern=$TP"
fetch_ok "low-entropy mode 2 with TCP fragmentation"
if grep -q "low-entropy segment mode 2" "$T/mieru.log"; then
  ok "the server decoded low-entropy segments"
else
  bad "no low-entropy segment at the server"
fi
quor_stop

# The session key follows the clock: 180 s off, the server cannot open it.
MIX=$(freeport)
sed -i "s/^mixed-listen = .*/mixed-listen = 127.0.0.1:$MIX/" "$T/quor.conf"
sed -i "s/^\(p = mieru.*\), traffic-pattern=.*/\1/" "$T/quor.conf"
cat "$T/quor.out" >>"$T/quor.all"
# The library itself, not the faketime wrapper, so the signal reaches quor.
FAKETIME="-180s" LD_PRELOAD="$FAKELIB" "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
  bad "clock 180 s off fetched"
fi
if log_has "server closed without responding — check username/password and local clock sync" &&
  grep -q "no key of this clock" "$T/mieru.log"; then
  ok "clock 180 s off: refused with the clock warning"
else
  bad "clock 180 s off: no warning"
  tail -20 "$T/quor.out"
  tail -5 "$T/mieru.log"
fi
quor_stop

# Unusable entries are skipped with their warnings; the rest of the profile runs.
BAD=$(pattern 'tcpFragment { maxSleepMs: 101 }')
LONG=$(printf 'u%.0s' $(seq 65))
FINAL=DIRECT quor_start "a = mieru, 127.0.0.1, $FP, username=alice, password=x, traffic-pattern=$BAD
b = mieru, 127.0.0.1, $FP, username=$LONG, password=x
c = mieru, 127.0.0.1, $FP, username=alice, password=x, transport=UDP"
for line in "mieru 'a' traffic-pattern is not usable (tcpFragment.maxSleepMs=101 out of range (0..100)), skipped" \
  "mieru 'b' username exceeds 64 bytes (server limit), skipped" \
  "mieru 'c' transport = UDP is not yet implemented (only TCP is supported), skipped"; do
  if log_has "$line"; then ok "warned: $line"; else bad "missing: $line"; fi
done
[ "$(curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "http://127.0.0.1:$WEB/big.bin" | sha256sum | cut -d' ' -f1)" = "$BIGSUM" ] &&
  ok "skipped entries leave the profile running" || bad "profile with skipped entries does not run"
quor_stop

exit $fail
