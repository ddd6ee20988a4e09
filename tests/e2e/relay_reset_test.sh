#!/usr/bin/env bash
# ctest-label: sanitized
# A server that sends its last 100,000 bytes and resets 2 ms later, while
# the client uploads without pause and reads slowly: through quor's SOCKS5
# listener and DIRECT every one of 50 connections gets all of the bytes,
# although quor's writes of the upload meet the reset before it has read
# the download's tail. (How each ended the client cannot tell apart: its own
# upload may take the reset's error before its read.)
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools python3
PY="$(dirname "$0")/lib/reset_after_send.py"
# Unused by the case, but every profile points at local servers.
DNSQ=$(freeport)
WEB=$(freeport)

SIZE=100000
SRVP=$(freeport)
python3 "$PY" server "$SRVP" "$SIZE" >"$T/server.log" 2>&1 &
PIDS+=($!)
waitport "$SRVP" || { echo "FAIL the server did not start"; exit 1; }

FINAL=DIRECT quor_start ""
python3 "$PY" clients "$MIX" "$SRVP" 50 10 >"$T/clients.out" 2>&1
whole=$(grep -c "^$SIZE " "$T/clients.out")
if [ "$whole" -eq 50 ]; then
  ok "50 of 50 connections got all $SIZE bytes"
else
  bad "$whole of 50 connections whole: $(sort "$T/clients.out" | uniq -c | tr '\n' ';')"
  tail -20 "$T/quor.out"
fi
quor_stop
exit $fail
