#!/usr/bin/env bash
# UDP of the remote outbounds through quor's TUN: dig in a client namespace
# asks dnsmasq in a server namespace, and each query reaches it only through
# the entry its rule names: dante-server (UDP ASSOCIATE), ss-server -u,
# quor's own 2022 ss-listen in a second process and Debian's trojan server
# (a test CA given as ca-file). dnsmasq's port drops
# packets from the client's own address, so a query that left directly
# would go unanswered.
set -u
CLI="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip danted ss-server trojan openssl dnsmasq dig iptables

id=$$
cns="qoc$id"; sns="qos$id"
trap 'cleanup; netns_remove' EXIT
# Background peers start without the functions, so that $! is the peer itself.
IN_C="ip netns exec $cns"; IN_S="ip netns exec $sns"
netns_pair "$cns" "$sns" "oc$id" "os$id" 10.203.0
C ip route add default via 10.203.0.1
# One DNS address per entry, reached only through the TUN's routes.
for n in 1 2 3 4; do S ip addr add "10.204.0.$n/32" dev lo; done
S iptables -A INPUT -p udp --dport 5353 -s 10.203.0.2 -j DROP

$IN_S dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port=5353 --bind-interfaces \
  --listen-address=10.204.0.1,10.204.0.2,10.204.0.3,10.204.0.4 --address=/name.test/10.1.2.3 --log-queries \
  --log-facility="$T/dnsmasq.log" >/dev/null 2>&1 &
PIDS+=($!)

cat >"$T/sockd.conf" <<CONF
logoutput: $T/sockd.log
internal: 10.203.0.1 port = 1080
external: 10.203.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 10.203.0.0/24 to: 0.0.0.0/0 }
socks pass {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: connect disconnect
}
CONF
$IN_S danted -f "$T/sockd.conf" -p "$T/sockd.pid" &
PIDS+=($!)
$IN_S ss-server -s 10.203.0.1 -p 8388 -k tun-pw -m chacha20-ietf-poly1305 -u >"$T/ss-server.log" 2>&1 &
PIDS+=($!)
source "$(dirname "$0")/lib/peers.sh"
tls_certs
cat >"$T/trojan.json" <<JSON
{"run_type": "server", "local_addr": "10.203.0.1", "local_port": 8443, "remote_addr": "10.203.0.1",
 "remote_port": 1080, "password": ["tun-pw"], "log_level": 1,
 "ssl": {"cert": "$T/tls/server.pem", "key": "$T/tls/server.key", "alpn": ["http/1.1"]}}
JSON
$IN_S trojan -c "$T/trojan.json" >"$T/trojan.log" 2>&1 &
PIDS+=($!)
psk=$(head -c 32 /dev/urandom | base64)
mkdir -p "$T/srv"
cat >"$T/srv/quor.conf" <<CONF
[General]
loglevel = info
ss-listen = 10.203.0.1:8389, cipher=2022-blake3-aes-256-gcm, password=$psk, udp=true
dns-server = 10.204.0.1
proxy-test-url = http://10.204.0.1/
internet-test-url = http://10.204.0.1/

[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/srv/data" $IN_S "$CLI" -c "$T/srv/quor.conf" >"$T/srv/quor.out" 2>&1 &
PIDS+=($!)

S_port() { S bash -c "exec 3<>/dev/tcp/10.203.0.1/$1" 2>/dev/null; }
for p in 1080 8388 8389 8443; do
  for _ in $(seq 100); do S_port "$p" && break; sleep 0.05; done
  S_port "$p" || { echo "FAIL server on port $p did not listen"; cat "$T/srv/quor.out"; exit 1; }
done

# Before the TUN exists a query leaves directly and is dropped.
[ -z "$(C dig +short +time=1 +tries=1 @10.204.0.1 -p 5353 name.test A 2>/dev/null | grep -v '^;;')" ] ||
  bad "a direct query from the client was answered"

cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
dns-server = 10.204.0.1
proxy-test-url = http://10.204.0.1/
internet-test-url = http://10.204.0.1/
ca-file = $T/tls/ca.pem

[Proxy]
dante = socks5, 10.203.0.1, 1080
ss = ss, 10.203.0.1, 8388, cipher=chacha20-ietf-poly1305, password=tun-pw
ss22 = ss, 10.203.0.1, 8389, cipher=2022-blake3-aes-256-gcm, password=$psk
tj = trojan, 10.203.0.1, 8443, password=tun-pw, sni=proxy.test

[Tun]
enable = true
auto-route = true
fake-ip = false

[Rule]
IP-CIDR,10.204.0.1/32,dante,no-resolve
IP-CIDR,10.204.0.2/32,ss,no-resolve
IP-CIDR,10.204.0.3/32,ss22,no-resolve
IP-CIDR,10.204.0.4/32,tj,no-resolve
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/data" $IN_C "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 100); do grep -q "quor started" "$T/quor.out" 2>/dev/null && break; sleep 0.1; done
grep -q "quor started" "$T/quor.out" || { echo "FAIL quor did not start"; cat "$T/quor.out"; exit 1; }

for pair in 1:dante 2:ss 3:ss22 4:tj; do
  n=${pair%%:*}; entry=${pair#*:}
  ans=$(C dig +short +time=3 +tries=2 @10.204.0.$n -p 5353 name.test A 2>/dev/null)
  if [ "$ans" = "10.1.2.3" ] && grep -q "\[UDP\] tun-in .* --> 10.204.0.$n:5353 .* using $entry" "$T/quor.out"; then
    ok "$entry: UDP DNS through the TUN"
  else
    bad "$entry: UDP DNS through the TUN gave '$ans'"
    tail -20 "$T/quor.out"
  fi
done
grep -q "udpassociate" "$T/sockd.log" && ok "dante relayed the UDP association" ||
  { bad "dante's log has no UDP association"; cat "$T/sockd.log"; }

exit $fail
