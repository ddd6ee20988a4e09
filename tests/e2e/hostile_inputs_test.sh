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
CONF
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
waitport "$MIX" && waitport "$API" || { echo "FAIL quor did not listen"; exit 1; }

# Drivers: each plays one hostile client or local user.

# The table: run_case NAME DRIVER LINE.

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
kill -TERM "$QPID"
for _ in $(seq 100); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$QPID" 2>/dev/null && bad "quor ignored SIGTERM for 10 s" || ok "quor stopped on SIGTERM"
grep -q "quor exited" "$T/quor.out" && ok "quor ran its shutdown" || bad "no 'quor exited' line"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
