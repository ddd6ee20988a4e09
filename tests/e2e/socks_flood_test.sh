#!/usr/bin/env bash
# 10,000 SOCKS5 connections opened at once by one client program and held
# open together, through a profile whose first rule needs every
# connection's owning process: half go to a live server (relayed), half are
# rejected by a later rule, so quor holds about 1.5 descriptors per
# connection and fits a 20,000 limit. Every one gets its answer, and quor
# never runs out of descriptors on the way.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"

N=10000
# The hard limit may be 20,000 (CI); quor needs about 1.5 descriptors per
# connection here, the client one.
ulimit -Hn 65536 2>/dev/null
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((N + N / 2 + 1000)) ]; then
  echo "FAIL descriptor limit $(ulimit -n) is too low for $N connections"
  exit 1
fi

SOCKS=$(freeport); TGT=$(freeport); CLOSED=$(freeport)
python3 - "$TGT" >"$T/server.log" 2>&1 <<'PY' &
import asyncio, sys
async def hold(r, w):
    try:
        while await r.read(4096):
            pass
    finally:
        w.close()
async def main():
    srv = await asyncio.start_server(hold, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    async with srv:
        await srv.serve_forever()
asyncio.run(main())
PY
PIDS+=($!)
waitport "$TGT" || { echo "FAIL target server did not start"; exit 1; }

cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
socks-listen = 127.0.0.1:$SOCKS
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:$TGT/
internet-test-url = http://127.0.0.1:$TGT/

[Rule]
PROCESS-NAME,no-such-program,REJECT
DST-PORT,$CLOSED,REJECT
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$SOCKS" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

result=$(python3 - "$SOCKS" "$TGT" "$CLOSED" "$N" <<'PY'
import selectors, socket, struct, sys, time
socks, tgt, closed, n = (int(a) for a in sys.argv[1:5])
def request(port):
    return b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
sel = selectors.DefaultSelector()
state = {}
start = time.monotonic()
for i in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", socks))
    state[s] = [request(tgt if i % 2 == 0 else closed), b""]
    sel.register(s, selectors.EVENT_WRITE)
live = refused = other = 0
pending = n
while pending and time.monotonic() - start < 60:
    for key, ev in sel.select(timeout=1):
        s = key.fileobj
        if ev & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                other += 1; pending -= 1; sel.unregister(s); continue
            s.send(state[s][0])
            sel.modify(s, selectors.EVENT_READ)
            continue
        try:
            data = s.recv(16)
        except OSError:
            data = b""
        state[s][1] += data
        got = state[s][1]
        if len(got) >= 12 or not data:
            if got[:4] == b"\x05\x00\x05\x00" and len(got) >= 12: live += 1
            elif got[:4] == b"\x05\x00\x05\x02": refused += 1
            else: other += 1
            pending -= 1
            sel.unregister(s)
# Every connection stayed open until all were answered.
print(live, refused, other, pending, round(time.monotonic() - start, 1))
for s in state:
    s.close()
PY
)
read -r live refused other pending secs <<<"$result"
if [ "$live" = "$((N / 2))" ] && [ "$refused" = "$((N / 2))" ]; then
  ok "$N simultaneous SOCKS5 connections all answered in ${secs}s ($live relayed, $refused rejected)"
else
  bad "answers: $live relayed, $refused rejected, $other other, $pending unanswered after ${secs}s"
fi
if grep -qi "too many open files" "$T/quor.out"; then bad "quor ran out of descriptors"; else ok "no descriptor exhaustion"; fi
n_lines=$(grep -cE '\[TCP\] socks-in .* using (DIRECT|REJECT)' "$T/quor.out")
[ "$n_lines" -ge "$N" ] && ok "every connection routed past the PROCESS-NAME rule" || bad "only $n_lines routed"

kill -TERM "$QPID"; wait "$QPID"
rc=$?
[ "$rc" = "0" ] && ok "SIGTERM exit 0" || bad "SIGTERM exit $rc"
[ "$fail" != 0 ] && { echo "--- quor output"; grep -v '\[TCP\]' "$T/quor.out" | tail -40; }
exit $fail
