#!/usr/bin/env bash
# TUN under connection churn: a server that closes first (HTTP with
# Connection: close) leaves each connection's TUN side in TIME-WAIT while the
# client's own stack is free to use the port again at once. 3,000 short
# requests, then 200 fresh connections at once, then three fetches from one
# source port: every one answered. Also the device's queue length.
set -uo pipefail
cli="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip curl python3

id=$$
cns="qcc$id"; sns="qcs$id"
netns_workdir
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -30 "$log"; exit 1; }

netns_pair "$cns" "$sns" "vcc$id" "vcs$id" 10.203.0
S ip addr add 10.204.0.1/32 dev lo
C ip route add default via 10.203.0.1

# Answers each request and closes first.
cat > "$work/server.py" <<'PY'
import asyncio
async def serve(r, w):
    try:
        await r.readuntil(b"\r\n\r\n")
        w.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok")  # ends at the close
        await w.drain()
    except Exception:
        pass
    w.close()
async def main():
    s = await asyncio.start_server(serve, "10.204.0.1", 80, backlog=4096, reuse_address=True)
    await s.serve_forever()
asyncio.run(main())
PY
ip netns exec "$sns" python3 "$work/server.py" &
spids+=($!)
for _ in $(seq 50); do S python3 -c 'import socket; socket.create_connection(("10.204.0.1", 80), 1)' 2>/dev/null && break; sleep 0.1; done

mkdir -p "$work/run"
netns_resolver 10.203.0.1
cat > "$work/profile.conf" <<CONF
[General]
loglevel = warning
dns-server = 10.203.0.1
proxy-test-url = http://10.204.0.1/
internet-test-url = http://10.204.0.1/

[Tun]
enable = true
auto-route = true

[Rule]
FINAL,DIRECT
CONF
netns_quor_start
C ip route | grep "^0.0.0.0/1 dev Quor" >/dev/null || fail "auto-route missing"

# A burst of connections must not overrun the kernel's queue for the device.
qlen=$(C cat /sys/class/net/Quor/tx_queue_len)
[ "$qlen" -ge 4096 ] || fail "device queue holds only $qlen packets"

# 3,000 requests, 64 at a time, then 200 opened together. Each connection
# has 20 s to be answered: a refused SYN costs its client retransmissions
# until the TUN side's TIME-WAIT ends (two minutes), far beyond that.
C python3 - <<'PY' || fail "connections lost after a burst"
import selectors, socket, sys, time
REQ = b"GET / HTTP/1.1\r\nHost: 10.204.0.1\r\n\r\n"
def run(total, parallel):
    sel = selectors.DefaultSelector()
    started = done = 0
    lost = []
    def start():
        nonlocal started
        s = socket.socket(); s.setblocking(False)
        s.connect_ex(("10.204.0.1", 80))
        sel.register(s, selectors.EVENT_WRITE, [b"", False, time.monotonic() + 20])
        started += 1
    while started < min(parallel, total): start()
    while done < total:
        now = time.monotonic()
        for k, ev in sel.select(0.2):
            s, st = k.fileobj, k.data
            if not st[1]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    st[0] = None
                else:
                    s.send(REQ); st[1] = True
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
            else:
                try:
                    d = s.recv(4096)
                except OSError:
                    d, st[0] = b"", None
                if d:
                    st[0] += d
                    continue
            sel.unregister(s); s.close(); done += 1
            if st[0] is None or not st[0].endswith(b"ok"): lost.append(repr(st[0])[:60])
            if started < total: start()
        for k in list(sel.get_map().values()):
            if now > k.data[2]:
                sel.unregister(k.fileobj); k.fileobj.close(); done += 1
                lost.append("timed out " + ("reading" if k.data[1] else "connecting"))
                if started < total: start()
    return lost
for total, parallel in ((3000, 64), (200, 200)):
    lost = run(total, parallel)
    if lost:
        print(f"{len(lost)} of {total} lost: {lost[:5]}"); sys.exit(1)
PY

# One source port, three fetches in a row, the server closing each.
for i in 1 2 3; do
  C curl -sSf --max-time 20 --local-port 45123 -o "$work/got$i" http://10.204.0.1/ || fail "fetch $i from one source port"
  [ "$(cat "$work/got$i")" = ok ] || fail "fetch $i from one source port answered '$(cat "$work/got$i")'"
done
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
echo "ok: 3,000 short connections then 200 at once all answered, one source port reused three times, device queue $qlen"
