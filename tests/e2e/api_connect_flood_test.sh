#!/usr/bin/env bash
# A connect flood against the control API (api-secret set): a client that
# never sends a byte opens and resets connections from three threads while
# quor runs at the common limit of 1,024 descriptors. Meanwhile quor holds
# few descriptors beyond its table of 32, DIRECT fetches through the mixed
# listener all succeed, and a dashboard that sends a request with the secret
# is answered on every try. Checks count, not time: every wait is generous.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/flood" && pwd)"
need_tools curl python3

FD_LIMIT=1024
source "$(dirname "$0")/lib/api_flood.sh"
fds() { ls "/proc/$QPID/fd" 2>/dev/null | wc -l; }
served fetch && served dashboard || { echo "FAIL quor does not serve before the flood"; exit 1; }
base=$(fds)

python3 -u "$FIX/connect_flood.py" "$API" 3 "$T/flood.stop" 300 >"$T/flood.out" 2>&1 &
FLOOD=$!
PIDS+=($FLOOD)
# The most descriptors quor held, sampled until the flood stops.
(
  max=0
  while [ ! -e "$T/flood.stop" ]; do
    n=$(fds)
    [ "$n" -gt "$max" ] && max=$n && echo "$max" >"$T/fd.max"
    sleep 0.05
  done
) &
SAMPLER=$!
# The checks start once the flood is in full swing.
for _ in $(seq 1200); do [ "$(flood_count)" -ge 2000 ] && break; sleep 0.05; done
started=$(flood_count)

# What each client got, one line per try; the slowest is only reported.
for i in $(seq 20); do
  echo "$(fetch)" >>"$T/fetches"
  [ $((i % 3)) = 0 ] && echo "$(dashboard)" >>"$T/dashboards"
done
fetched=$(grep -c '^200 ' "$T/fetches")
dash=$(grep -c '^200 ' "$T/dashboards")
slowest() { sort -k2 -g "$1" | tail -1 | cut -d' ' -f2; }
# Keep flooding until it has made enough connections to fill the table many
# times over.
for _ in $(seq 1200); do [ "$(flood_count)" -ge $((started + 10000)) ] && break; sleep 0.05; done
during=$(($(flood_count) - started))
# Forty silent connections held beside the flood fill the table however
# quickly a loaded machine lets quor take the flood's resets.
python3 - "$API" <<'PY'
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) for _ in range(40)]
time.sleep(2)
PY
touch "$T/flood.stop"
wait "$FLOOD" "$SAMPLER"
max=$(cat "$T/fd.max" 2>/dev/null || echo 0)

[ "$during" -ge 1000 ] && ok "the flood made $during connections beside the checks ($(cat "$T/flood.out"))" ||
  bad "the flood made only $during connections beside the checks ($(cat "$T/flood.out"))"
# The table's 32, those closed within one turn, the probes' and slack.
[ "$max" -le $((base + 100)) ] && ok "quor held at most $max descriptors ($base before the flood)" ||
  bad "quor held $max descriptors during the flood ($base before)"
[ "$fetched" = 20 ] && ok "every DIRECT fetch through the mixed listener succeeded (slowest $(slowest "$T/fetches") s)" ||
  bad "$fetched of 20 DIRECT fetches through the mixed listener succeeded (slowest $(slowest "$T/fetches") s)"
[ "$dash" = 6 ] && ok "the dashboard was answered on every try during the flood (slowest $(slowest "$T/dashboards") s)" ||
  bad "the dashboard was answered on $dash of 6 tries during the flood (slowest $(slowest "$T/dashboards") s)"
# Room made, or accepts held off while the newest may still speak.
grep -qE "\[api\] concurrent connection limit 32 reached(, closing| by new connections)" "$T/quor.out" &&
  ok "the full table is logged" || bad "no line for the full table"
grep -qF "Too many open files" "$T/quor.out" && bad "quor ran out of descriptors" ||
  ok "quor never ran out of descriptors"

# The flood's connections go once it stops.
for _ in $(seq 600); do [ "$(fds)" -le $((base + 8)) ] && break; sleep 0.1; done
[ "$(fds)" -le $((base + 8)) ] && ok "descriptors back to $(fds) after the flood" ||
  bad "quor still holds $(fds) descriptors after the flood ($base before)"
served dashboard && served fetch && ok "quor serves after the flood" ||
  bad "quor does not serve after the flood"
kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || tail -20 "$T/quor.out"
exit $fail
