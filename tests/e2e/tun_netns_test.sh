#!/usr/bin/env bash
# TUN with auto-route in a client namespace joined by a veth pair to a server
# namespace (web server, dnsmasq, UDP echo servers, a TCP sink): fetches by
# address and by fake-IP name, 48 MiB each way compared whole, a REJECT
# rule, ping through the ICMP forwarder, UDP to one and two servers, 600 UDP
# flows, a stale fake IP, and routes and the resolver file put back after
# SIGTERM and after a crash; then TUN switched on at run
# time through the control channel, after which quor's own DNS queries
# still leave through the egress interface instead of entering its TUN.
set -uo pipefail
cli="$1"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip dnsmasq curl ping python3

id=$$
cns="qtc$id"; sns="qts$id"
netns_workdir
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }

netns_pair "$cns" "$sns" "vc$id" "vs$id" 10.201.0
# The servers sit behind the gateway, so only the TUN's routes lead there.
S ip addr add 10.202.0.1/32 dev lo; S ip addr add 10.202.0.3/32 dev lo; S ip addr add 10.202.0.53/32 dev lo
C ip route add default via 10.201.0.1

# Server side: a page of random bytes, names, and two UDP echo servers.
mkdir -p "$work/www"
head -c 300000 /dev/urandom > "$work/www/page.bin"
head -c $((48 << 20)) /dev/urandom > "$work/www/big.bin"
ip netns exec "$sns" python3 -m http.server 80 --bind 10.202.0.1 --directory "$work/www" >/dev/null 2>&1 &
spids+=($!)
ip netns exec "$sns" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.201.0.1,10.202.0.53 \
  --log-queries --log-facility=- \
  --address=/web.test/10.202.0.1 --address=/blocked.test/10.202.0.1 --pid-file="$work/dnsmasq.pid" \
  >"$work/dnsmasq.log" 2>&1 &
spids+=($!)
cat > "$work/echo.py" <<'PY'
import socket, sys, selectors
sel = selectors.DefaultSelector()
for a in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((a, 7001)); sel.register(s, selectors.EVENT_READ)
while True:
    for k, _ in sel.select():
        d, peer = k.fileobj.recvfrom(2048); k.fileobj.sendto(b"echo:" + d, peer)
PY
ip netns exec "$sns" python3 "$work/echo.py" 10.202.0.1 10.202.0.3 &
spids+=($!)
# A TCP sink that answers with the SHA-256 of everything it received.
cat > "$work/sink.py" <<'PY'
import hashlib, socket
l = socket.create_server(("10.202.0.1", 7002))
while True:
    c, _ = l.accept()
    h = hashlib.sha256()
    while d := c.recv(1 << 20):
        h.update(d)
    c.sendall(h.hexdigest().encode())
    c.close()
PY
ip netns exec "$sns" python3 "$work/sink.py" &
spids+=($!)

# Client side: the resolver file ip-netns-exec binds over /etc/resolv.conf.
mkdir -p "$work/run"
netns_resolver 10.201.0.1
cp "/etc/netns/$cns/resolv.conf" "$work/resolv.orig"
cat > "$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.201.0.1
proxy-test-url = http://10.202.0.1/
internet-test-url = http://10.202.0.1/

[Tun]
enable = true
auto-route = true
fake-ip = true
set-system-dns = true

[Rule]
DOMAIN,blocked.test,REJECT
FINAL,DIRECT
CONF

routes_clean() { ! C ip route | grep "dev Quor" >/dev/null && ! C ip link show Quor >/dev/null 2>&1; }
resolver_restored() { cmp -s "/etc/netns/$cns/resolv.conf" "$work/resolv.orig"; }
for _ in $(seq 50); do S python3 -c 'import socket; socket.create_connection(("10.202.0.1", 80), 1)' 2>/dev/null && break; sleep 0.1; done

netns_quor_start
C ip route | grep "^0.0.0.0/1 dev Quor" >/dev/null || fail "auto-route missing"
grep -q "nameserver 172.19.0.2" "/etc/netns/$cns/resolv.conf" || fail "system DNS not set"

# By address: the exact bytes through the TUN.
C curl -sf --max-time 10 -o "$work/got1" http://10.202.0.1/page.bin || fail "curl by address"
cmp -s "$work/got1" "$work/www/page.bin" || fail "page bytes differ (by address)"
grep -q "tun-in .* --> 10.202.0.1:80 .* using DIRECT" "$log" || fail "fetch by address did not pass the TUN"

# 48 MiB each way: offloaded segments cut by the kernel on the way down,
# super-packets read in place or copied on the way up; every byte compared.
C curl -sf --max-time 120 -o "$work/got-big" http://10.202.0.1/big.bin || fail "large download through the TUN"
cmp -s "$work/got-big" "$work/www/big.bin" || fail "large download bytes differ"
up=$(C python3 - "$work/www/big.bin" <<'PY'
import socket, sys
data = open(sys.argv[1], "rb").read()
s = socket.create_connection(("10.202.0.1", 7002), 10)
s.settimeout(120)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
print(s.recv(100).decode())
PY
)
[ "$up" = "$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)" ] || fail "large upload through the TUN arrived as '$up'"

# By name: a fake IP, routed by domain, fetched from the real server.
fip=$(C getent ahostsv4 web.test | awk 'NR==1{print $1}')
[[ "$fip" =~ ^198\.1[89]\. ]] || fail "web.test not answered with a fake IP: '$fip'"
C curl -sf --max-time 10 -o "$work/got2" http://web.test/page.bin || fail "curl by name"
cmp -s "$work/got2" "$work/www/page.bin" || fail "page bytes differ (by name)"
C curl -s --max-time 10 -o /dev/null http://blocked.test/page.bin && fail "REJECT rule did not refuse blocked.test"

# A fake address nobody was given: refused, not routed.
C curl -s --max-time 5 -o /dev/null http://198.18.200.200/ && fail "stale fake IP was routed"
grep -q "stale fake IP" "$log" || fail "stale fake IP not reported"

# Ping a real host: forwarded, so the reply carries the host's TTL (64), not the stack's 255.
out=$(C ping -c 1 -W 3 10.202.0.1) || fail "ping through TUN"
echo "$out" | grep "ttl=64" >/dev/null || fail "ping answered locally, not forwarded: $out"

# UDP: one socket to two servers; each reply comes from the server it went to.
C python3 - <<'PY' || fail "UDP to two servers"
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
for dst in [("10.202.0.1", 7001), ("10.202.0.3", 7001)]:
    s.sendto(b"hi", dst)
    d, peer = s.recvfrom(100)
    assert d == b"echo:hi" and peer == dst, (d, peer, dst)
PY

# 600 UDP flows open at once, each answered; the first still works afterwards.
C python3 - <<'PY' || fail "600 UDP flows"
import socket
socks = []
for i in range(600):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
    s.sendto(b"%d" % i, ("10.202.0.1", 7001))
    assert s.recvfrom(100)[0] == b"echo:%d" % i, i
    socks.append(s)
socks[0].sendto(b"again", ("10.202.0.1", 7001))
assert socks[0].recvfrom(100)[0] == b"echo:again"
PY

# SIGTERM: routes and resolver file restored.
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
routes_clean || fail "routes left after SIGTERM"
resolver_restored || fail "resolver file not restored after SIGTERM"

# Crash (SIGKILL) with an exclude route: the next start undoes what was left.
sed -i 's/^set-system-dns = true/set-system-dns = true\nexclude = 10.99.0.0\/16/' "$work/profile.conf"
netns_quor_start
for _ in $(seq 20); do C ip route | grep "^10.99.0.0/16 via 10.201.0.1" >/dev/null && break; sleep 0.1; done
C ip route | grep "^10.99.0.0/16 via 10.201.0.1" >/dev/null || { C ip route; fail "exclude route missing"; }
kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=""
C ip route | grep "^10.99.0.0/16" >/dev/null || echo "note: exclude route already gone after crash"
netns_quor_start
kill -TERM "$pid"; wait "$pid"; pid=""
routes_clean || fail "routes left after crash and restart"
C ip route | grep "^10.99.0.0/16" >/dev/null && fail "exclude route left after crash and restart"
resolver_restored || fail "resolver file not restored after crash and restart"
# TUN off at start, on through the control channel. quor's resolver has an
# upstream socket from before (a fetch by name through the mixed listener);
# the upstream lies behind the gateway, so once auto-route takes the
# default route that socket must be rebuilt on the egress interface.
sed -e 's/^enable = true/enable = false/' -e 's/^dns-server = .*/dns-server = 10.202.0.53\nmixed-listen = 127.0.0.1:7890/' \
  "$work/profile.conf" >"$work/runtime.conf"
netns_quor_start "$work/runtime.conf"
for _ in $(seq 50); do C python3 -c 'import socket; socket.create_connection(("127.0.0.1", 7890), 1)' 2>/dev/null && break; sleep 0.1; done
C curl -sf --max-time 10 -x socks5h://127.0.0.1:7890 -o /dev/null http://web.test/page.bin || fail "fetch by name before TUN"
# ctl METHOD [PARAMS]: one control-channel call (lib/ctl_client.py).
ctl() { python3 "$LIB/ctl_client.py" "$work/run/quor/ctl.sock" "$@"; }
r=$(ctl tun.enable '{"enable":true}')
[ "$r" = '{"enable": true}' ] || fail "tun.enable: $r"
C ip route | grep "^0.0.0.0/1 dev Quor" >/dev/null || fail "auto-route missing after tun.enable"
grep -q "\[dns\] rebuilding upstream socket (network change)" "$log" || fail "resolver sockets not rebuilt when TUN started"
ctl dns.flush >/dev/null
asked=$(grep -c "query\[A\] web.test from 10.201.0.2" "$work/dnsmasq.log")
C curl -sf --max-time 10 -x socks5h://127.0.0.1:7890 -o "$work/got3" http://web.test/page.bin || fail "fetch by name after tun.enable"
cmp -s "$work/got3" "$work/www/page.bin" || fail "page bytes differ (after tun.enable)"
[ "$(grep -c "query\[A\] web.test from 10.201.0.2" "$work/dnsmasq.log")" -gt "$asked" ] ||
  fail "quor's own DNS query did not reach the upstream through the egress interface"
r=$(ctl tun.enable '{"enable":false}')
[ "$r" = '{"enable": false}' ] || fail "tun.enable false: $r"
routes_clean || fail "routes left after tun.enable false"
kill -TERM "$pid"; wait "$pid"; pid=""
resolver_restored || fail "resolver file not restored after the run-time TUN"
echo "ok: TUN fetch, 48 MiB each way, fake IP, REJECT, ping, UDP, 600 flows, restore after SIGTERM and crash, run-time TUN keeps quor's DNS off its own TUN"
