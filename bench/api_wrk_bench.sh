#!/usr/bin/env bash
# The control API of a running quor_cli under wrk: requests per second on
# GET /version from 1 and from 32 keep-alive connections, and the anonymous
# memory the process holds for 32 idle WebSocket subscribers of /traffic.
# Prints the figures, the 32-to-1 connection throughput ratio last.
# Usage: bench/api_wrk_bench.sh [path/to/quor_cli]   (wrk from Debian)
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
LIB="$(cd "$(dirname "$0")/../tests/e2e/lib" && pwd)"
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
T=$(mktemp -d)
QPID=
cleanup() { [ -n "$QPID" ] && kill "$QPID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"
port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
MIX=$(port); API=$(port)
cat >"$T/quor.conf" <<CONF
[General]
loglevel = warn
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:1/
internet-test-url = http://127.0.0.1:1/

[Rule]
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$API") 2>/dev/null && break; sleep 0.05; done

rps() {  # CONNECTIONS THREADS
  wrk -t"$2" -c"$1" -d5s --latency "http://127.0.0.1:$API/version" >"$T/wrk.$1" 2>&1
  awk '/Requests\/sec/ {print $2}' "$T/wrk.$1"
}
r1=$(rps 1 1)
r32=$(rps 32 2)
echo "GET /version, keep-alive, 5 s each (wrk)"
echo "  1 connection:   $r1 requests/s, p99 $(awk '/ 99%/ {print $2}' "$T/wrk.1")"
echo "  32 connections: $r32 requests/s, p99 $(awk '/ 99%/ {print $2}' "$T/wrk.32")"
grep -h "Socket errors" "$T/wrk.1" "$T/wrk.32" | sed 's/^/  /'

anon() { awk '/^RssAnon/ {print $2}' "/proc/$QPID/status"; }
sleep 1
before=$(anon)
PYTHONPATH="$LIB" /usr/bin/python3 - "$API" "$QPID" "$before" <<'PY'
import sys, time
from ws_client import WsClient
api, pid, before = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
subs = [WsClient(api, "/traffic") for _ in range(32)]
upgraded = sum(1 for s in subs if s.status == 101)
time.sleep(3)  # a few ticks of traffic documents, never read
after = int(next(l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("RssAnon")))
held = after - before
print("32 idle WebSocket subscribers (%d upgraded): anonymous memory %+d KiB, %.1f KiB each" %
      (upgraded, held, held / 32.0))
for s in subs:
    s.close()
PY
awk -v a="$r32" -v b="$r1" 'BEGIN { printf "ratio (32 / 1 connection requests per second): %.2f\n", (b > 0 ? a / b : 0) }'
