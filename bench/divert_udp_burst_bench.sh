#!/usr/bin/env bash
# Per-process UDP diversion under bursts, between two namespaces: a chosen
# program opens N live sockets at once to an echo server (through quor,
# DIRECT), reads each 50 ms later and closes it; the figures are how many
# echoes came back and how many of its new flows quor dropped because their
# socket had gone before the decision (the "owner not found" count of the
# stop line), and per round the datagrams the kernel dropped for a full
# receive queue in the program's namespace. Best of R rounds for the
# echoes. Needs root, iptables, python3.
# Usage: bench/divert_udp_burst_bench.sh path/to/quor_cli [sockets] [rounds]
set -uo pipefail
cli="${1:?usage: divert_udp_burst_bench.sh quor_cli [sockets] [rounds]}"
n="${2:-5000}"
rounds="${3:-3}"
for c in iptables python3; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
id=$$; cns="qubc$id"; sns="qubs$id"; work=$(mktemp -d); pid=""; spid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$spid" ] && kill "$spid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$cns"; ip netns add "$sns"
ip link add "vc$id" type veth peer name "vs$id"
ip link set "vc$id" netns "$cns"; ip link set "vs$id" netns "$sns"
ip -n "$cns" link set lo up; ip -n "$sns" link set lo up
ip -n "$cns" addr add 10.223.0.2/24 dev "vc$id"; ip -n "$cns" link set "vc$id" up
ip -n "$sns" addr add 10.223.0.1/24 dev "vs$id"; ip -n "$sns" link set "vs$id" up
ip -n "$sns" addr add 10.224.0.1/32 dev lo
ip -n "$cns" route add default via 10.223.0.1

mkdir -p "$work/bin"
cat > "$work/echo.py" <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.224.0.1", 7007))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
while True:
    d, peer = s.recvfrom(2048); s.sendto(d, peer)
PY
ip netns exec "$sns" python3 "$work/echo.py" &
spid=$!
cp "$(readlink -f /usr/bin/python3)" "$work/bin/chosen"
cat > "$work/burst.py" <<'PY'
import socket, sys, time
n = int(sys.argv[1])
batch = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setblocking(False)
    try: s.sendto(b"e", ("10.224.0.1", 7007))
    except OSError: pass
    batch.append(s)
time.sleep(0.05)
got = 0
for s in batch:
    try: s.recv(100); got += 1
    except OSError: pass
    s.close()
print(got)
PY
cat > "$work/p.conf" <<CONF
[General]
loglevel = info
dns-server = 10.223.0.1
proxy-test-url = http://10.224.0.1/
internet-test-url = http://10.224.0.1/
[Divert]
enable = true
hijack-dns = false
process-path = $work/bin/chosen
[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$work/data" ip netns exec "$cns" "$cli" -c "$work/p.conf" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q "quor started" "$work/log" 2>/dev/null && break; sleep 0.1; done
grep -q "quor started" "$work/log" || { echo "quor did not start"; cat "$work/log"; exit 1; }
# The neighbour entries first.
ip netns exec "$cns" python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"w", ("10.224.0.1", 9))'
sleep 0.5
hard=$(ulimit -Hn)
best=0
# Datagrams the kernel dropped for a full socket receive queue in the
# program's namespace (the redirect socket's among them).
rcvbuf_errors() {
  ip netns exec "$cns" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp
}
for r in $(seq "$rounds"); do
  e0=$(rcvbuf_errors)
  got=$(ip netns exec "$cns" bash -c "ulimit -n $hard; exec '$work/bin/chosen' '$work/burst.py' $n")
  [ "${got:-0}" -gt "$best" ] && best=$got
  sleep 1
  echo "round $r: $got of $n echoed, $(( $(rcvbuf_errors) - e0 )) datagrams dropped by full receive queues"
  sleep 1
done
kill -TERM "$pid"; wait "$pid"; pid=""
unknown=$(sed -n 's/.*owner not found \([0-9]*\).*/\1/p' "$work/log" | tail -1)
echo "echoed (best of $rounds): $best of $n"
echo "new flows dropped, socket gone before the decision (all rounds): ${unknown:-?} of $((n * rounds))"
