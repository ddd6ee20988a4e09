#!/usr/bin/env bash
# MASQUE CONNECT-IP end to end: the test server in tests/fixtures/masque
# runs in a network namespace and bridges each tunnel to a TUN device there,
# behind which nginx and dnsmasq listen on 10.77.0.1. curl through quor
# reaches nginx over transport h3 and h2, a name resolves through the
# tunnel's DNS, and killing the server mid-download ends curl with an error
# within seconds over h3 and h2.
set -u
CLI="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
SERVER="$(cd "$(dirname "$CLI")" && pwd)/fixtures/masque_server"
need_tools openssl nginx dnsmasq curl dig ip
[ -x "$SERVER" ] || { echo "FAIL masque_server not built"; exit 1; }
[ -c /dev/net/tun ] || skip "no /dev/net/tun"

NS="quor-mqip-$$"
VH="mqh$$"
VN="mqn$$"
ip netns add "$NS" || skip "cannot create a network namespace"
nscleanup() {
  cleanup
  ip link del "$VH" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
}
trap nscleanup EXIT
in_ns() { ip netns exec "$NS" "$@"; }
# ns_bg PIDFILE CMD...: CMD in the namespace in the background; PIDFILE gets
# its own pid (ip netns exec forks, so $! would be the wrapper's).
ns_bg() {
  local pf="$1"
  shift
  rm -f "$pf"
  ip netns exec "$NS" bash -c 'echo $$ >"$0"; exec "$@"' "$pf" "$@" &
  for _ in $(seq 100); do
    [ -s "$pf" ] && break
    sleep 0.02
  done
  PIDS+=("$(cat "$pf")")
}
ip link add "$VH" type veth peer name "$VN"
ip link set "$VN" netns "$NS"
ip addr add 10.78.0.1/30 dev "$VH" && ip link set "$VH" up
in_ns ip addr add 10.78.0.2/30 dev "$VN"
in_ns ip link set "$VN" up
in_ns ip link set lo up
in_ns ip tuntap add dev mqt0 mode tun
in_ns ip addr add 10.77.0.1/24 dev mqt0
in_ns ip link set mqt0 up

web_start 1
dns_start
tls_certs
GENERAL="ca-file = $T/tls/ca.pem"

# nginx and dnsmasq behind the tunnel.
mkdir -p "$T/ns"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$T/www/tunnel.bin"
chmod 644 "$T/www/tunnel.bin"
TSUM=$(sha256sum "$T/www/tunnel.bin" | cut -d' ' -f1)
# The killed downloads' file outlasts what curl reads before the kill and
# all the buffers on the way may hold (curl's and quor's sockets, the QUIC
# windows, the tunnel stack's window).
rate=$((10 * 1024 * 1024))
held=$(($(socket_buffers) + 12 * 1024 * 1024))
head -c $((held + 8 * rate)) /dev/urandom >"$T/www/slow.bin"
chmod 644 "$T/www/slow.bin"
cat >"$T/ns/nginx.conf" <<CONF
worker_processes 1;
pid $T/ns/nginx.pid;
error_log $T/ns/error.log;
events { worker_connections 256; }
http {
  access_log $T/ns/access.log;
  sendfile on;
  server { listen 10.77.0.1:8080; root $T/www; }
}
CONF
ns_bg "$T/ns/nginx.run" nginx -c "$T/ns/nginx.conf" -g 'daemon off;'
ns_bg "$T/ns/dnsmasq.run" dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --listen-address=10.77.0.1 \
  --bind-interfaces --log-queries --log-facility="$T/ns/dnsmasq.log" --address=/web.mq.test/10.77.0.1 >/dev/null 2>&1
sleep 0.5

# masque_start LOG [FLAGS]: the fixture in the namespace, QUIC on $MQ, TCP (h2) on $MQ2.
masque_start() {
  local log="$1"
  MQLOG="$log"
  shift
  ns_bg "$T/mq.run" "$SERVER" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --listen 10.78.0.2 --tun mqt0 \
    --h2 "$@" >"$T/mq.port" 2>"$log"
  MQPID=$(cat "$T/mq.run")
  for _ in $(seq 100); do
    MQ=$(sed -n 's/^listening //p' "$T/mq.port")
    MQ2=$(sed -n 's/^listening-h2 //p' "$T/mq.port")
    [ -n "$MQ" ] && [ -n "$MQ2" ] && return 0
    sleep 0.05
  done
  echo "FAIL masque_server did not start"; cat "$log"; exit 1
}

# mq_stop: ends the fixture and waits until its TUN device is free again.
mq_stop() {
  kill "$MQPID" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$MQPID" 2>/dev/null || return 0
    sleep 0.05
  done
}

# tunnel_fetch LABEL URL: the 50 MB file through quor, same sha256.
tunnel_fetch() {
  rm -f "$T/got"
  if curl -sf --max-time 60 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/got" "$2" &&
    [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$TSUM" ]; then
    ok "$1: 50 MB with the same sha256"
  else
    bad "$1: fetch"
    tail -20 "$T/quor.out"
    tail -5 "$MQLOG"
  fi
}

# killed_download LABEL LIMIT: a slowed download ends with an error at most
# LIMIT seconds after the server dies, and the time to read what was held.
killed_download() {
  curl -s --max-time 60 --limit-rate "$rate" --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null \
    "http://10.77.0.1:8080/slow.bin" &
  local cpid=$! start rc
  sleep 2
  kill -9 "$MQPID"
  mq_stop
  start=$(date +%s)
  wait "$cpid"
  rc=$?
  local took=$(($(date +%s) - start))
  [ "$rc" -ne 0 ] && [ "$took" -le $(($2 + held / rate)) ] && ok "$1: killing the server ends curl with an error (${took} s, rc $rc)" ||
    bad "$1: curl ended with rc $rc after ${took} s"
}

masque_start "$T/mq.log"
quor_start "p = masque, 10.78.0.2, $MQ, sni=proxy.test, mode=ip, dns=10.77.0.1"
tunnel_fetch "CONNECT-IP over h3" "http://10.77.0.1:8080/tunnel.bin"
grep -qF "method=CONNECT protocol=connect-ip authority=proxy.test:$MQ path=/.well-known/masque/ip/*/*/ capsule-protocol=?1" "$T/mq.log" &&
  ok "h3 request: connect-ip, authority from sni, default path, capsule-protocol" || { bad "h3 CONNECT-IP request"; cat "$T/mq.log"; }
log_has "[masque-ip 'p'] CONNECT-IP tunnel ready (h3, addr 10.77.0.2/32)" && ok "h3 tunnel ready with the assigned address" ||
  bad "no h3 ready line"
tunnel_fetch "a name through the tunnel's DNS" "http://web.mq.test:8080/tunnel.bin"
grep -q "query\[A\] web.mq.test from 10.77.0.2" "$T/ns/dnsmasq.log" && ok "the name was asked through the tunnel" ||
  { bad "dnsmasq behind the tunnel saw no query"; cat "$T/ns/dnsmasq.log"; }
[ "$(grep -c 'connect-ip' "$T/mq.log")" -eq 1 ] && ok "both downloads and the lookup share one tunnel" ||
  bad "more than one CONNECT-IP request: $(grep -c connect-ip "$T/mq.log")"
# Over QUIC the silent connection is probed and the dead server's port
# refuses: seconds, well before the 30 s idle time-out.
killed_download "h3" 12
log_has "server unreachable (port refused), closing" && ok "h3: the refusals are logged" ||
  { bad "h3: no refusal line"; tail -20 "$T/quor.out"; }
quor_stop

masque_start "$T/mq2.log"
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1"
tunnel_fetch "CONNECT-IP over h2" "http://10.77.0.1:8080/tunnel.bin"
grep -qF "h2 request stream=1 method=CONNECT protocol=connect-ip authority=proxy.test:$MQ2 path=/.well-known/masque/ip/*/*/ capsule-protocol=?1" "$T/mq2.log" &&
  ok "h2 request: extended CONNECT with connect-ip" || { bad "h2 CONNECT-IP request"; cat "$T/mq2.log"; }
log_has "[masque-ip 'p'] CONNECT-IP tunnel ready (h2, addr 10.77.0.2/32)" && ok "h2 tunnel ready" || bad "no h2 ready line"
# Over TCP the end arrives once the kernel has passed on what the dead server
# had already queued (seconds at the download's rate).
killed_download "h2" 15
log_has "[masque-ip 'p'] tunnel disconnected: CONNECT-IP stream closed by server" && ok "h2: the tunnel reports the server's end" ||
  { bad "no disconnect line"; tail -20 "$T/quor.out"; }
quor_stop

# Over h2: wrong credentials give the auth message, right ones go through.
masque_start "$T/mq3.log" --user alice --password right
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1, username=alice, password=wrong"
curl -s --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://10.77.0.1:8080/tunnel.bin" &&
  bad "h2: a download went through with the wrong password" || ok "h2: the wrong password fails the download"
log_has "[masque-ip 'p'] CONNECT-IP /.well-known/masque/ip/*/*/ rejected: auth failed (407, check username/password)" &&
  ok "h2: 407 gives the auth message" || { bad "h2: no auth message"; tail -20 "$T/quor.out"; }
quor_stop
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1, username=alice, password=right"
tunnel_fetch "h2 with credentials" "http://10.77.0.1:8080/tunnel.bin"
grep -q "h2 request .* auth=present" "$T/mq3.log" && ok "h2: the authorization header is sent" || bad "h2: no authorization"
quor_stop
mq_stop

# ADDRESS_ASSIGN: an IPv6 entry before the IPv4 one is passed over; IPv6 alone ends the tunnel.
masque_start "$T/mq5.log" --assign v6-first
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1"
tunnel_fetch "IPv6 entry first: the IPv4 entry is used" "http://10.77.0.1:8080/tunnel.bin"
quor_stop
mq_stop
masque_start "$T/mq6.log" --assign v6-only
quor_start "p = masque, 10.78.0.2, $MQ, sni=proxy.test, mode=ip, dns=10.77.0.1"
curl -s --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://10.77.0.1:8080/tunnel.bin" &&
  bad "IPv6-only assignment: a download went through" || true
log_has "[masque-ip 'p'] server assigned IPv6-only address (IPv4 only supported currently)" &&
  ok "IPv6-only assignment ends the tunnel with its message" || { bad "IPv6-only assignment"; tail -20 "$T/quor.out"; }
quor_stop
mq_stop

# A 2xx without any ADDRESS_ASSIGN ends the attempt after 20 s instead of hanging.
masque_start "$T/mq7.log" --assign none
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1"
start=$(date +%s)
curl -s --max-time 40 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://10.77.0.1:8080/tunnel.bin"
took=$(($(date +%s) - start))
log_has "[masque-ip 'p'] timed out waiting for ADDRESS_ASSIGN" && [ "$took" -ge 18 ] && [ "$took" -le 25 ] &&
  ok "no ADDRESS_ASSIGN: the attempt ends after the 20 s establish time-out (${took} s)" ||
  { bad "no ADDRESS_ASSIGN (${took} s)"; tail -20 "$T/quor.out"; }
quor_stop
mq_stop

# An HTTP/2 server without extended CONNECT fails the tunnel at once, no request sent.
masque_start "$T/mq4.log" --no-extended-connect
quor_start "p = masque, 10.78.0.2, $MQ2, sni=proxy.test, mode=ip, transport=h2, dns=10.77.0.1"
start=$(date +%s)
curl -s --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://10.77.0.1:8080/tunnel.bin"
took=$(($(date +%s) - start))
log_has "[masque-ip 'p'] server did not advertise extended CONNECT (SETTINGS_ENABLE_CONNECT_PROTOCOL); not a CONNECT-IP server?" &&
  [ "$took" -lt 5 ] && ! grep -q "h2 request" "$T/mq4.log" && ok "h2 without extended CONNECT: the warning at once (${took} s)" ||
  { bad "h2 without extended CONNECT (${took} s)"; tail -20 "$T/quor.out"; }
quor_stop

exit $fail
