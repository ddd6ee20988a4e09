#!/usr/bin/env bash
# A flood of request heads that are never finished and carry no secret,
# against the control API (api-secret set): six processes keep 20
# connections each open, and open a new one for every one quor closes. A
# dashboard that sends its request with the secret is answered on every one
# of 60 tries, DIRECT fetches through the mixed listener all succeed, and
# quor serves after the flood. Checks count, not time: every wait is generous.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/flood" && pwd)"
need_tools curl python3

source "$(dirname "$0")/lib/api_flood.sh"
served fetch && served dashboard || { echo "FAIL quor does not serve before the flood"; exit 1; }

python3 -u "$FIX/head_flood.py" "$API" 6 20 "$T/flood.stop" 300 >"$T/flood.out" 2>&1 &
FLOOD=$!
PIDS+=($FLOOD)
# The checks start once the table has been filled many times over.
for _ in $(seq 1200); do [ "$(flood_count)" -ge 1000 ] && break; sleep 0.05; done
started=$(flood_count)

# What each client got, one line per try; the slowest is only reported.
for i in $(seq 60); do
  echo "$(dashboard)" >>"$T/dashboards"
  [ $((i % 3)) = 0 ] && echo "$(fetch)" >>"$T/fetches"
done
during=$(($(flood_count) - started))
touch "$T/flood.stop"
wait "$FLOOD"
dash=$(grep -c '^200 ' "$T/dashboards")
fetched=$(grep -c '^200 ' "$T/fetches")
slowest() { sort -k2 -g "$1" | tail -1 | cut -d' ' -f2; }

[ "$during" -ge 100 ] && ok "the flood opened $during connections beside the checks ($(cat "$T/flood.out"))" ||
  bad "the flood opened only $during connections beside the checks ($(cat "$T/flood.out"))"
[ "$dash" = 60 ] && ok "the dashboard was answered on every try during the flood (slowest $(slowest "$T/dashboards") s)" ||
  bad "the dashboard was answered on $dash of 60 tries during the flood (slowest $(slowest "$T/dashboards") s)"
[ "$fetched" = 20 ] && ok "every DIRECT fetch through the mixed listener succeeded (slowest $(slowest "$T/fetches") s)" ||
  bad "$fetched of 20 DIRECT fetches through the mixed listener succeeded"
grep -qE "\[api\] concurrent connection limit 32 reached(, closing| by new connections)" "$T/quor.out" &&
  ok "the full table is logged" || bad "no line for the full table"
served dashboard && served fetch && ok "quor serves after the flood" || bad "quor does not serve after the flood"
kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || tail -20 "$T/quor.out"
exit $fail
