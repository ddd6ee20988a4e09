#!/usr/bin/env bash
# How long a dashboard waits for the control API (api-secret set) while
# hostile local clients flood it: 200 requests with the secret, each on a
# fresh connection, one after another, first with no flood, then beside a
# flood of unfinished request heads without the secret (six processes
# holding 20 connections each, each closed one replaced at once). Prints how
# many were served and the median, 99th percentile and slowest time of
# each, the ratio last (served under the flood over tries; 1 is the goal,
# with every wait under a second).
# Usage: bench/api_flood_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need curl python3
FLOODER="$(dirname "$0")/../tests/fixtures/flood/head_flood.py"
TRIES=200

MIX=$(freeport); API=$(freeport)
SECRET=bench-s3cret
cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
api-secret = $SECRET
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:1/
internet-test-url = http://127.0.0.1:1/

[Rule]
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
PIDS+=($!)
wait_ports "$MIX" "$API" || exit 1

# tries FILE: TRIES requests with the secret, "status seconds" per line.
tries() {
  for _ in $(seq "$TRIES"); do
    curl -s -m 30 -o /dev/null -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $SECRET" \
      "http://127.0.0.1:$API/version"
  done >"$1"
}
tries "$T/quiet"
python3 -u "$FLOODER" "$API" 6 20 "$T/flood.stop" 300 >"$T/flood.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 600); do
  [ "$(cat "$T"/flood.stop.count.* 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')" -ge 1000 ] && break
  sleep 0.05
done
tries "$T/flooded"
touch "$T/flood.stop"
sleep 1

python3 - "$T/quiet" "$T/flooded" "$TRIES" <<'PY'
import sys
def figures(path):
    rows = [l.split() for l in open(path) if l.strip()]
    served = sorted(float(t) * 1000 for s, t in rows if s == "200")
    if not served:
        return 0, 0, 0, 0
    pick = lambda q: served[min(len(served) - 1, int(q * len(served)))]
    return len(served), pick(0.5), pick(0.99), served[-1]
tries = int(sys.argv[3])
q = figures(sys.argv[1])
f = figures(sys.argv[2])
print("dashboard requests with the secret, %d fresh connections each, ms:" % tries)
print("  no flood:              served %d, median %.1f, p99 %.1f, slowest %.1f" % q)
print("  unfinished-head flood: served %d, median %.1f, p99 %.1f, slowest %.1f" % f)
print("ratio (served under the flood / tries): %.3f" % (f[0] / tries))
PY
