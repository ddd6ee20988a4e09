#!/usr/bin/env bash
# A chosen program's UDP flows never leave by a path the profile did not
# choose, in a client namespace joined by a veth pair to a server namespace
# whose sink counts what arrives there directly (quor REJECTs that port):
# datagrams sent from fresh sockets closed at once (their owner is gone
# before it can be looked up: dropped and counted), more live flows than
# quor's flow table holds (the least recently used make room), and bursts of
# hundreds of new sockets to an echo server, after which quor still relays a
# chosen fetch and ends at once on SIGTERM.
set -uo pipefail
cli="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip iptables-save curl python3

id=$$
cns="qoc$id"; sns="qos$id"
netns_workdir
fail() {
  echo "FAIL: $*"
  [ -n "${log:-}" ] && grep -v "hijacked\|\[UDP\]\|udpnat\|\[proc\]" "$log" | tail -40
  exit 1
}

netns_pair "$cns" "$sns" "vo$id" "vp$id" 10.213.0
S ip addr add 10.214.0.1/32 dev lo
C ip route add default via 10.213.0.1

mkdir -p "$work/www" "$work/bin" "$work/run"
head -c 100000 /dev/urandom > "$work/www/page.bin"
S python3 -m http.server 80 --bind 10.214.0.1 --directory "$work/www" >/dev/null 2>&1 &
spids+=($!)
# The sink: every datagram that reaches port 9100 went past quor.
cat > "$work/servers.py" <<'PY'
import selectors, socket, sys
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); sink.bind(("10.214.0.1", 9100))
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(("10.214.0.1", 7007))
echo.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
sel = selectors.DefaultSelector()
sel.register(sink, selectors.EVENT_READ); sel.register(echo, selectors.EVENT_READ)
count = 0
while True:
    for key, _ in sel.select():
        s = key.fileobj
        try:
            d, peer = s.recvfrom(2048)
        except BlockingIOError:
            continue
        if s is sink:
            count += 1
            with open(sys.argv[1], "w") as f: f.write(str(count))
        else:
            s.sendto(d, peer)
PY
S python3 "$work/servers.py" "$work/sink.count" &
spids+=($!)
# Chosen by path: a copy of python3 for the UDP programs, one of curl.
cp "$(readlink -f /usr/bin/python3)" "$work/bin/udpsend"
cp "$(command -v curl)" "$work/bin/fetcher"
cat > "$work/udp.py" <<'PY'
import socket, sys, time
mode, n = sys.argv[1], int(sys.argv[2])
dst = ("10.214.0.1", 9100)
if mode == "close":      # one datagram per fresh socket, closed at once
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"c", dst); s.close()
elif mode == "hold":     # n live flows at once, kept until the end
    held = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"h", dst); held.append(s)
        if i % 200 == 199: time.sleep(0.02)
    time.sleep(3)
elif mode == "burst":    # batches of 500 non-blocking sockets to the echo, read 50 ms later
    got = 0
    for b in range(n // 500):
        batch = []
        for i in range(500):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setblocking(False)
            try: s.sendto(b"e%d" % i, ("10.214.0.1", 7007))
            except OSError: pass
            batch.append(s)
        time.sleep(0.05)
        for s in batch:
            try: s.recv(100); got += 1
            except OSError: pass
            s.close()
    print(got)
PY

cat > "$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.213.0.1
proxy-test-url = http://10.214.0.1/
internet-test-url = http://10.214.0.1/

[Divert]
enable = true
hijack-dns = false
process-path = $work/bin/udpsend
process-path = $work/bin/fetcher

[Rule]
DEST-PORT,9100,REJECT
FINAL,DIRECT
CONF

sink() { cat "$work/sink.count" 2>/dev/null || echo 0; }
# settle: waits until the sink has seen nothing new for a second.
settle() {
  local before=-1
  while [ "$before" != "$(sink)" ]; do before=$(sink); sleep 1; done
}
fetch() { C "$work/bin/fetcher" -sf --max-time "$1" -o "$work/got" http://10.214.0.1/page.bin && cmp -s "$work/got" "$work/www/page.bin"; }
for _ in $(seq 50); do S python3 -c 'import socket; socket.create_connection(("10.214.0.1", 80), 1)' 2>/dev/null && break; sleep 0.1; done

netns_quor_start
fetch 10 || fail "a chosen fetch before the bursts"

# Fresh sockets closed at once: none of their datagrams reaches the sink;
# quor says it dropped flows whose owner it could not find.
C "$work/bin/udpsend" "$work/udp.py" close 1000
settle
[ "$(sink)" = 0 ] || fail "$(sink) of 1000 datagrams from sockets closed at once went direct"
grep -q "\[Divert\] new UDP flow .* dropped: its owner could not be found" "$log" ||
  fail "no line on flows dropped for an owner not found"

# More live flows than the table holds: the oldest make room, none leaves.
C bash -c "ulimit -n 16384; exec '$work/bin/udpsend' '$work/udp.py' hold 5000"
settle
[ "$(sink)" = 0 ] || fail "$(sink) of 5000 live flows went direct past a full flow table"
grep -q "\[Divert\] flow table full (4096): made room" "$log" || fail "no line on the full flow table"

# Bursts of new sockets to the echo server: quor keeps relaying and stops
# at once when asked.
for round in 1 2 3; do
  got=$(C bash -c "ulimit -n 16384; exec '$work/bin/udpsend' '$work/udp.py' burst 5000")
  [ "${got:-0}" -gt 0 ] || fail "burst $round: no echo came back"
  fetch 10 || fail "burst $round: a chosen fetch after the burst was not relayed"
done
[ "$(sink)" = 0 ] || fail "$(sink) datagrams went direct"
t0=$(date +%s%N)
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "quor did not end within 10 s of SIGTERM"
wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
grep -q "\[Divert\] unloaded .* owner not found [1-9][0-9]*" "$log" || fail "the stop line does not count the flows dropped for an owner not found"
echo "ok: closed sockets' datagrams dropped and counted, full flow table makes room, bursts leave quor relaying and stoppable ($(( ($(date +%s%N) - t0) / 1000000 )) ms to stop)"
