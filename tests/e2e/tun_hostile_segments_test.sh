#!/usr/bin/env bash
# Hand-built TCP segments into the TUN from a raw socket: out-of-order
# segments that reach past the receive window, queued first, replacing one
# of the same start, ahead of the queue and between two queued ones, and a
# queued FIN that an in-order segment covers and passes; a zero-window
# probe acknowledged with the window kept shut; an MSS option after the
# handshake. lwIP's
# TCP receive path is shared with the CONNECT-IP client stack. For each,
# quor stays up and acknowledges exactly up to the window's edge (or the
# FIN); afterwards a fetch through the TUN still works.
# ctest-label: sanitized
source "$(dirname "$0")/lib/netns_lock.sh"
set -uo pipefail
cli="$1"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
source "$LIB/needs.sh"
source "$LIB/netns.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip curl python3

id=$$
netns_workdir
failed=0
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
bad() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

netns_pair "qgc$id" "qgs$id" "vgc$id" "vgs$id" 10.241.0
S ip addr add 10.242.0.1/32 dev lo
C ip route add default via 10.241.0.1
mkdir -p "$work/www" "$work/run"
echo "page" >"$work/www/index.html"
ip netns exec "$NETNS_S" python3 -m http.server 80 --bind 10.242.0.1 --directory "$work/www" >/dev/null 2>&1 &
spids+=($!)
# A server that says one byte to each client and keeps it open.
ip netns exec "$NETNS_S" python3 -c '
import socket, time
l = socket.create_server(("10.242.0.1", 7003)); held = []
while True:
    c, _ = l.accept(); c.sendall(b"x"); held.append(c)
' &
spids+=($!)
# One that goes on writing to each client, 200 bytes every tenth of a second.
ip netns exec "$NETNS_S" python3 -c '
import socket, threading, time
def drip(c):
    try:
        while True:
            c.sendall(b"y" * 200); time.sleep(0.1)
    except OSError:
        pass
l = socket.create_server(("10.242.0.1", 7004))
while True:
    c, _ = l.accept(); threading.Thread(target=drip, args=(c,), daemon=True).start()
' &
spids+=($!)
cat >"$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.241.0.1
proxy-test-url = http://10.242.0.1/
internet-test-url = http://10.242.0.1/

[Tun]
enable = true
auto-route = true

[Rule]
FINAL,DIRECT
CONF
netns_quor_start
# Read whole (grep -q under pipefail could fail the pipe), and allowed a
# moment: a loaded machine may list the route just after the start line.
route_in() { C ip route | grep "dev Quor" >/dev/null; }
for _ in $(seq 50); do route_in && break; sleep 0.1; done
route_in || fail "no route into the TUN"

# The segments go to an address the server namespace does not forward to, so
# quor's dial waits and nothing reads the connection: the window stays
# where it opened.
for c in first_on_empty_queue:131072 replaces_same_start:131072 before_queue_head:131072 \
  between_two:131072 fin_in_queue:130201; do
  name=${c%%:*} want=${c##*:}
  out=$(C python3 "$LIB/tcp_segments.py" Quor 10.243.0.9 10.242.0.9 7002 "$name" 2>&1)
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    fail "$name: quor exited (status $?) on the segments: $out"
  fi
  [[ "$out" == *"ack $want"* ]] && ok "$name: acknowledged up to $want" || bad "$name: wanted ack $want, got: $out"
done
# A zero-window probe whose byte is acknowledged with the window still shut:
# lwIP's persist timer then ran with nothing left to send.
out=$(C python3 "$LIB/tcp_segments.py" Quor 10.243.0.9 10.242.0.1 7003 probe_acked 2>&1)
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid"
  fail "probe_acked: quor exited (status $?): $out"
fi
[[ "$out" == *"probe acknowledged"* ]] && ok "probe_acked: quor stays up" || bad "probe_acked: no probe came: $out"
# An MSS option on an ACK after the handshake, while segments of the
# handshake's MSS sit unsent and the server still writes: lwIP took it and
# asserted its queue never exceeds the MSS. The option is ignored: once the
# window opens, segments keep the handshake's size.
out=$(C python3 "$LIB/tcp_segments.py" Quor 10.243.0.9 10.242.0.1 7004 late_mss 2>&1)
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid"
  fail "late_mss: quor exited (status $?): $out"
fi
n=$(sed -n 's/^largest segment \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$n" ] && [ "$n" -gt 64 ] && ok "late_mss: quor stays up, segments of $n bytes" ||
  bad "late_mss: wanted segments over 64 bytes, got: $out"
! grep -q "assertion failed" "$log" || bad "an lwIP assertion was logged"
[ "$(C curl -s --max-time 10 http://10.242.0.1/)" = page ] && ok "a fetch through the TUN works afterwards" ||
  bad "the fetch through the TUN failed afterwards"
kill -TERM "$pid"
wait "$pid"
st=$?
pid=""
[ "$st" = 0 ] && ok "quor exited cleanly" || bad "quor exited with $st"
[ $failed = 0 ] || tail -40 "$log"
exit $failed
