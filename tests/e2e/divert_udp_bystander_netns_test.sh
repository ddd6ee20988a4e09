#!/usr/bin/env bash
# ctest-label: sanitized
# Per-process UDP diversion as programs really send, in a client namespace
# joined by a veth pair to a server namespace whose sink counts what arrives
# there directly (quor REJECTs that port, so a diverted datagram never gets
# there): a program that is not chosen loses none of its datagrams, sent
# from a dual-stack IPv6 socket bound to :: or from fresh sockets closed at
# once (also while a chosen program of another user runs); a chosen
# program's datagrams never reach the sink, with more live flows than quor's
# flow table holds and a second datagram on each, a thousand live flows
# each answered twice from one address, and after a burst of live sockets
# to an echo server a fresh chosen flow is still answered; a chosen
# program's answered flow whose socket closed does not take the datagrams of
# a program that is not chosen on the same port, and a chosen program exec'd
# by a launcher that sent first is known by its own path.
set -uo pipefail
cli="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip iptables-save python3 setpriv

id=$$
cns="qbc$id"; sns="qbs$id"
netns_workdir
chmod 755 "$work"
fail() {
  echo "FAIL: $*"; [ -n "${QUOR_KEEP_LOG:-}" ] && cp "$log" "$QUOR_KEEP_LOG"
  [ -n "${log:-}" ] && grep -v "hijacked\|\[UDP\]\|udpnat\|\[proc\]" "$log" | tail -40
  exit 1
}

netns_pair "$cns" "$sns" "vb$id" "vq$id" 10.215.0
S ip addr add 10.216.0.1/32 dev lo
C ip route add default via 10.215.0.1

mkdir -p "$work/bin" "$work/run" "$work/sink"
# The sink counts datagrams by their first byte (one letter per sender);
# the echo answers whatever it gets.
cat > "$work/servers.py" <<'PY'
import os, selectors, socket, sys
out = sys.argv[1]
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); sink.bind(("10.216.0.1", 9100))
sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(("10.216.0.1", 7007))
echo.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
sel = selectors.DefaultSelector()
sel.register(sink, selectors.EVENT_READ); sel.register(echo, selectors.EVENT_READ)
counts = {}
while True:
    for key, _ in sel.select():
        s = key.fileobj
        d, peer = s.recvfrom(2048)
        if s is echo:
            # "p" asks who sent it: the answer names the sender's address.
            s.sendto(("%s:%d" % peer).encode() if d == b"p" else d, peer)
            continue
        k = chr(d[0]) if d else "_"
        counts[k] = counts.get(k, 0) + 1
        with open(os.path.join(out, k + ".tmp"), "w") as f: f.write(str(counts[k]))
        os.replace(os.path.join(out, k + ".tmp"), os.path.join(out, k))
PY
S python3 "$work/servers.py" "$work/sink" &
spids+=($!)
# Chosen by path: one copy of python3; another copy is not chosen.
cp "$(readlink -f /usr/bin/python3)" "$work/bin/chosen"
cp "$(readlink -f /usr/bin/python3)" "$work/bin/other"
chmod 755 "$work/bin" "$work/bin/chosen" "$work/bin/other"
cat > "$work/udp.py" <<'PY'
import socket, sys, time
mode, letter, n = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
sink = ("10.216.0.1", 9100)
def pace(i):
    if i % 100 == 99: time.sleep(0.01)
if mode == "dual":        # one IPv6 socket bound to :: sending to IPv4, as Go and Java do
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); s.bind(("::", 0))
    for i in range(n): s.sendto(letter, ("::ffff:10.216.0.1", 9100)); pace(i)
    # Kept open while quor looks its owner up, as a program that waits for
    # answers does: a socket gone by then is the closed sockets' case.
    time.sleep(2)
elif mode == "close":     # one datagram per fresh socket, closed at once
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(letter, sink); s.close(); pace(i)
elif mode == "dualclose": # the same from dual-stack sockets
    for i in range(n):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.sendto(letter, ("::ffff:10.216.0.1", 9100)); s.close(); pace(i)
elif mode == "hold":      # n live flows, then a second datagram on each
    held = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(letter, sink); held.append(s)
        if i % 200 == 199: time.sleep(0.02)
    for i, s in enumerate(held):
        s.sendto(letter, sink)
        if i % 200 == 199: time.sleep(0.02)
    time.sleep(2)
elif mode == "burst":     # n live non-blocking sockets to the echo, read 50 ms later, then closed
    batch = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setblocking(False)
        try: s.sendto(b"e", ("10.216.0.1", 7007))
        except OSError: pass
        batch.append(s)
    time.sleep(0.05)
    for s in batch: s.close()
elif mode == "answered":  # one flow to the echo, answered, then closed: prints its port
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
    s.sendto(b"p", ("10.216.0.1", 7007))
    try: s.recv(100); print(s.getsockname()[1])
    except OSError: print("silent")
elif mode == "claim":     # a socket on port n asks the echo who sent it
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", n)); s.settimeout(5)
    s.sendto(b"p", ("10.216.0.1", 7007))
    try: print(s.recv(100).decode())
    except OSError: print("silent")
elif mode == "same":      # n live flows each ask the echo twice who sent them: how many were answered
    import selectors        # both times, from one address (a flow kept whole, not moved to another port)
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    seen = [[None, None] for _ in range(n)]
    for rnd in (0, 1):
        sel = selectors.DefaultSelector()
        for i, s in enumerate(socks):
            s.sendto(b"p", ("10.216.0.1", 7007)); sel.register(s, selectors.EVENT_READ, i)
            if i % 200 == 199: time.sleep(0.02)
        # Asked again every 2 s while unanswered, as a program would: a
        # datagram may be lost on a loaded machine, a moved flow still shows.
        left, deadline, again = n, time.monotonic() + 20, time.monotonic() + 2
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(1):
                seen[key.data][rnd] = key.fileobj.recv(100); sel.unregister(key.fileobj); left -= 1
            if left and time.monotonic() > again:
                for i, s in enumerate(socks):
                    if seen[i][rnd] is None: s.sendto(b"p", ("10.216.0.1", 7007))
                again = time.monotonic() + 2
    print(sum(1 for a, b in seen if a and a == b))
elif mode == "ask":       # one fresh flow to the echo: answered within n seconds?
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(n)
    s.sendto(b"a", ("10.216.0.1", 7007))
    try: s.recv(100); print("answered")
    except OSError: print("silent")
PY

cat > "$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.215.0.1
proxy-test-url = http://10.216.0.1/
internet-test-url = http://10.216.0.1/

[Divert]
enable = true
hijack-dns = false
process-path = $work/bin/chosen

[Rule]
DEST-PORT,9100,REJECT
FINAL,DIRECT
CONF

# Every case is checked and all misses told together.
missed=()
expect() { [ "$1" = "$2" ] || missed+=("$3"); }
got() { cat "$work/sink/$1" 2>/dev/null || echo 0; }
total() { cat "$work/sink/"? 2>/dev/null | awk '{s += $1} END {print s + 0}'; }
# settle: waits until the sink has seen nothing new for a second.
settle() {
  local before=-1
  while [ "$before" != "$(total)" ]; do before=$(total); sleep 1; done
}
run() { C bash -c "ulimit -n $(ulimit -Hn); exec \"\$@\"" run "$@"; }
# Live flows: five times the flow table where descriptors allow.
flows=$(( $(ulimit -Hn) - 200 )); [ "$flows" -gt 20000 ] && flows=20000
# As another user: the queue tells a socket's user even once it is gone.
runas() { C setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The neighbour entries first: datagrams sent while they are resolved may
# be lost on the way, whoever sends them.
for _ in $(seq 50); do
  C python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"w", ("10.216.0.1", 9100))'
  [ "$(got w)" != 0 ] && break
  sleep 0.1
done
[ "$(got w)" != 0 ] || fail "the sink cannot be reached"
netns_quor_start
# Not chosen (and no chosen program has run yet), one dual-stack socket: every datagram arrives.
run "$work/bin/other" "$work/udp.py" dual d 100
# Not chosen, fresh sockets closed at once, IPv4 and dual-stack ones.
run "$work/bin/other" "$work/udp.py" close o 1000
run "$work/bin/other" "$work/udp.py" dualclose q 300
settle
expect "$(got d)" 100 "$(got d) of 100 datagrams of a dual-stack socket not chosen arrived"
expect "$(got o)" 1000 "$(got o) of 1000 datagrams from closed sockets not chosen arrived"
expect "$(got q)" 300 "$(got q) of 300 datagrams from closed dual-stack sockets not chosen arrived"

# A chosen program's datagrams from dual-stack and closed sockets never
# arrive directly (from here on a program of the same user as a chosen one
# that just ran may lose datagrams of sockets it closed at once, so the
# programs not chosen run as another user).
run "$work/bin/chosen" "$work/udp.py" dual D 100
run "$work/bin/chosen" "$work/udp.py" close C 500
settle
expect "$(got D)" 0 "$(got D) of 100 datagrams of a chosen dual-stack socket went direct"
expect "$(got C)" 0 "$(got C) of 500 datagrams from a chosen program's closed sockets went direct"

# 20,000 live chosen flows (five times the flow table), a second datagram
# on each, while another user's program that is not chosen sends from
# sockets closed at once.
run "$work/bin/chosen" "$work/udp.py" hold H "$flows" &
holder=$!
runas "$work/bin/other" "$work/udp.py" close s 1000
wait "$holder"
settle
expect "$(got H)" 0 "$(got H) datagrams of $flows live chosen flows went direct"
expect "$(got s)" 1000 "$(got s) of 1000 datagrams from closed sockets of another user arrived beside the chosen flows"
grep -q "too many datagrams wait for their flows to be decided again" "$log" &&
  missed+=("datagrams of live chosen flows were dropped waiting to be decided again")

# A thousand live chosen flows to the echo, each asking twice: every flow is
# answered both times and stays at one address (its session is kept).
same=$(run "$work/bin/chosen" "$work/udp.py" same x 1000)
expect "$same" 1000 "$same of 1000 live chosen flows were answered twice from one address"

# A burst of live sockets to the echo, then a fresh chosen flow is answered.
run "$work/bin/chosen" "$work/udp.py" burst e 5000
expect "$(run "$work/bin/chosen" "$work/udp.py" ask x 10)" answered "a fresh chosen flow after the burst got no answer"
runas "$work/bin/other" "$work/udp.py" close z 200
settle
expect "$(got z)" 200 "$(got z) of 200 datagrams not chosen arrived after the burst"

# A launcher (bash, not chosen) sends from a socket it keeps, waits without
# a child of its own (which would hold the socket too), then execs the
# chosen program in the same process: the launcher's datagram passes, and
# the chosen program's flows are diverted, not taken for the launcher's.
run bash -c 'exec 3<>/dev/udp/10.216.0.1/9100; echo b >&3; read -t 1 -u 3; exec "$0" "$@"' \
  "$work/bin/chosen" "$work/udp.py" dual E 100
settle
expect "$(got b)" 1 "the datagram of a launcher that is not chosen did not arrive"
expect "$(got E)" 0 "$(got E) of 100 datagrams of a chosen program exec'd by its launcher went direct"

# A chosen program's answered flow ends with its socket; a program that is
# not chosen then takes the same port to the same peer: its datagram goes
# direct, answered at its own address (not through quor, not lost).
port=$(run "$work/bin/chosen" "$work/udp.py" answered x 0)
if [ "$port" = silent ]; then
  missed+=("a chosen flow to the echo got no answer")
else
  expect "$(run "$work/bin/other" "$work/udp.py" claim x "$port")" "10.215.0.2:$port" \
    "a program not chosen on the port of a chosen program's ended answered flow was not answered directly"
fi
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "quor did not end within 10 s of SIGTERM"
wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
[ "${#missed[@]}" = 0 ] || fail "$(printf '%s; ' "${missed[@]}")"
echo "ok: programs not chosen lost nothing (dual-stack, closed sockets), chosen flows never went direct"
