#!/usr/bin/env bash
# Hostile clients and careless local users (tests/fixtures/hostile/
# hostile_client.py) against one running quor: its listeners, its control
# API and control channel, its MITM, and the profiles, modules and
# subscriptions it loads. For each case: quor stays up, the line that says
# what it refused is in the log at the default level, DIRECT fetches through
# the mixed listener meanwhile are never held, and quor's peak memory stays
# within a bound of its resident size before the case.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/hostile_probe.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
need_tools curl python3
hc() { python3 -u "$FIX/hostile_client.py" "$@"; }

python3 -u "$FIX/hostile_server.py" --only web >"$T/web.port" 2>"$T/web.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/web.port" && break; sleep 0.1; done
grep -q '^ready' "$T/web.port" || { echo "FAIL fixture did not start"; cat "$T/web.err"; exit 1; }
PROBE_WEB=$(awk '$1 == "web" { print $2 }' "$T/web.port")
MIX=$(freeport); HTTP=$(freeport); API=$(freeport)
mkdir -p "$T/run"
CTL="$T/run/quor/ctl.sock"

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
http-listen = 127.0.0.1:$HTTP
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:$PROBE_WEB/
internet-test-url = http://127.0.0.1:$PROBE_WEB/

[Rule]
FINAL,DIRECT

[MITM]
hostname = tls.via.test

[Map Local]
^http://map\.test/big data-type=text data=$(head -c 262144 /dev/zero | tr '\0' x)
CONF
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
waitport "$MIX" && waitport "$API" || { echo "FAIL quor did not listen"; exit 1; }

# Drivers: each plays one hostile client or local user.

# Listener heads, MITM pipelining and MITM first bytes.
drive_heads_http() { hc endless-heads "$HTTP" 8 20; }
drive_heads_mixed() { hc endless-heads "$MIX" 8 20; }
# Port 80 is taken over (the profile has a rewrite); each answer is 256 KiB.
drive_pipelined() { hc pipelined-unread "$HTTP" map.test:80 /big 2000 5; }
drive_mitm_junk() { hc mitm-first-bytes "$HTTP" tls.via.test:443 junk 4; }
drive_mitm_silent() { hc mitm-first-bytes "$HTTP" tls.via.test:443 nothing 4; }

# The table: run_case NAME DRIVER LINE.

# Listener heads, MITM pipelining and MITM first bytes.
run_case endless-head-http drive_heads_http "http inbound 'http-in': more than 8192 bytes without a complete request from"
run_case endless-head-mixed drive_heads_mixed \
  "mixed inbound 'mixed-in': more than 8192 bytes without a complete request from"
run_case mitm-pipelined-unread drive_pipelined "pipelined requests, read nothing"
grep -qF "[MITM] GET http://map.test/big -> (local) 200" "$T/quor.out" &&
  ok "mitm-pipelined-unread: the first requests were answered locally" || bad "mitm-pipelined-unread: no local answer"
run_case mitm-connect-junk drive_mitm_junk \
  "[mitm] http-in tls.via.test:443: the client sent 300 bytes that are no TLS ClientHello, closed"
run_case mitm-connect-silent drive_mitm_silent \
  "[mitm] http-in tls.via.test:443: no TLS ClientHello within 10000 ms of the proxy request, closed"

# Control API.
# While the drivers hold the table full, a real client must still get in.
api_real_client() {
  for _ in $(seq 300); do grep -q '^holding' "$1" && break; sleep 0.1; done
  echo "real client while held: $(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$API/version")"
}
drive_api_idle() {
  hc api-idle "$API" 40 6 >"$T/api-idle.hold" 2>&1 &
  local h=$!
  api_real_client "$T/api-idle.hold"
  wait "$h"
  cat "$T/api-idle.hold"
}
drive_api_streams() {
  hc api-unread-streams "$API" /traffic 40 6 >"$T/api-streams.hold" 2>&1 &
  local h=$!
  api_real_client "$T/api-streams.hold"
  wait "$h"
  cat "$T/api-streams.hold"
}
drive_api_pings() { hc api-ping-flood "$API" /traffic 300; }
drive_api_slow_logs() { hc api-slow-logs "$API" "$HTTP" map.test /big 20 400 40 150; }
api_table_row() {
  run_case "$1" "$2" "[api] concurrent connection limit 32 reached, closing"
  grep -q "real client while held: 200" "$T/$1.drive" &&
    ok "$1: a real client got in while the table was held" || bad "$1: the real client was locked out"
}
api_table_row api-idle-connections drive_api_idle
api_table_row api-unread-streams drive_api_streams
run_case api-ping-flood drive_api_pings "ping flood, read nothing"
run_case api-slow-logs drive_api_slow_logs "[api] WS send queue exceeds 1048576 bytes"

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
kill -TERM "$QPID"
for _ in $(seq 100); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$QPID" 2>/dev/null && bad "quor ignored SIGTERM for 10 s" || ok "quor stopped on SIGTERM"
grep -q "quor exited" "$T/quor.out" && ok "quor ran its shutdown" || bad "no 'quor exited' line"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
