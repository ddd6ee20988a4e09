#!/usr/bin/env bash
# VLESS benchmark on loopback: a 1 GiB download through quor's VLESS-over-TLS
# outbound to Debian's v2ray, beside v2ray's own VLESS client to the same
# server (both v2ray processes with GOMAXPROCS=1), over raw TLS and over
# WebSocket in TLS, with each client's CPU seconds per GiB (client processes
# on one core, the servers and curl on others); then a 1 GiB https
# download through quor's Vision flow to the Vision test server, once with
# the server saying "direct" (the inner records travel raw, the outer TLS
# spliced out) and once saying "end" (the outer TLS keeps carrying them).
# Prints the figures, the ratios last.
# Usage: bench/vless_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
FIX="$(dirname "$CLI")/fixtures/vision_server"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in v2ray nginx curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
[ -x "$FIX" ] || { echo "vision_server not built at $FIX"; exit 1; }
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

# A test CA and a server certificate for proxy.test and tls.via.test.
d="$T/tls"
mkdir -p "$d"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=proxy.test" \
  -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:proxy.test,DNS:tls.via.test\n' >"$d/ext.cnf"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
  -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
chmod 644 "$d"/*

WEB=$(freeport); NGS=$(freeport); VLT=$(freeport); V2S=$(freeport)
QV=$(freeport); QD=$(freeport); QE=$(freeport); VLW=$(freeport); V2W=$(freeport); QW=$(freeport)
# Cores: the client under test, the servers, curl.
NC=$(nproc)
CCLI=$((1 % NC)); CSRV=$((2 % NC)); CCURL=$((3 % NC))
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
chmod 644 "$T/www/big.bin"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$WEB; root $T/www; }
  server {
    listen 127.0.0.1:$NGS ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $d/server.pem;
    ssl_certificate_key $d/server.key;
    root $T/www;
  }
}
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

UUID=5e0c7a1d-92b4-4c6f-8d3e-a1f0b2c4d6e8
cat >"$T/v2ray-server.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $VLT, "protocol": "vless",
    "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
    "streamSettings": {"network": "tcp", "security": "tls",
      "tlsSettings": {"certificates": [{"certificateFile": "$d/server.pem", "keyFile": "$d/server.key"}]}}},
    {"listen": "127.0.0.1", "port": $VLW, "protocol": "vless",
    "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
    "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/vl"},
      "tlsSettings": {"certificates": [{"certificateFile": "$d/server.pem", "keyFile": "$d/server.key"}]}}}],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
cat >"$T/v2ray-client.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $V2S, "protocol": "socks", "settings": {"udp": false}}],
  "outbounds": [{"protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": $VLT, "users": [{"id": "$UUID", "encryption": "none"}]}]},
    "streamSettings": {"network": "tcp", "security": "tls",
      "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}}}]
}
JSON
cat >"$T/v2ray-client-ws.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $V2W, "protocol": "socks", "settings": {"udp": false}}],
  "outbounds": [{"protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": $VLW, "users": [{"id": "$UUID", "encryption": "none"}]}]},
    "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/vl"},
      "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}}}]
}
JSON
GOMAXPROCS=1 taskset -c "$CSRV" v2ray -config "$T/v2ray-server.json" >"$T/v2ray-server.log" 2>&1 &
PIDS+=($!)
GOMAXPROCS=1 taskset -c "$CCLI" v2ray -config "$T/v2ray-client.json" >"$T/v2ray-client.log" 2>&1 &
V2PID=$!
PIDS+=($V2PID)
GOMAXPROCS=1 taskset -c "$CCLI" v2ray -config "$T/v2ray-client-ws.json" >"$T/v2ray-client-ws.log" 2>&1 &
V2WPID=$!
PIDS+=($V2WPID)

# The Vision test server twice: saying "direct", and saying "end".
# Started here, not in a command substitution, so the cleanup knows them.
fixture() {  # fixture NAME [FLAGS]
  "$FIX" --uuid "$UUID" --cert "$d/server.pem" --key "$d/server.key" "${@:2}" >"$T/$1.out" 2>"$T/$1.log" &
  PIDS+=($!)
}
fixture_port() {  # fixture_port NAME: prints the port it listens on
  for _ in $(seq 200); do
    p=$(sed -n 's/^listening //p' "$T/$1.out")
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.05
  done
  echo "vision_server did not start" >&2
  exit 1
}
fixture direct
fixture end --no-direct
VSD=$(fixture_port direct)
VSE=$(fixture_port end)
[ -n "$VSD" ] && [ -n "$VSE" ] || exit 1

quor() {  # quor PORT ENTRY: a socks listener whose FINAL is the entry p
  cat >"$T/quor-$1.conf" <<CONF
[General]
loglevel = warn
socks-listen = 127.0.0.1:$1
dns-server = 127.0.0.1
ca-file = $d/ca.pem
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Proxy]
$2

[Rule]
FINAL,p
CONF
  QUOR_DATA_DIR="$T/data-$1" taskset -c "$CCLI" "$CLI" -c "$T/quor-$1.conf" >"$T/quor-$1.log" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
}
quor "$QV" "p = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test"
QVPID=$QPID
quor "$QW" "p = vless, 127.0.0.1, $VLW, uuid=$UUID, sni=proxy.test, network=ws, ws-path=/vl"
QWPID=$QPID
quor "$QD" "p = vless, 127.0.0.1, $VSD, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"
quor "$QE" "p = vless, 127.0.0.1, $VSE, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"
for p in $WEB $NGS $VLT $V2S $QV $QD $QE $VLW $V2W $QW; do waitport "$p" || { for f in "$T"/*.log; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }; done

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime, in clock ticks
HZ=$(getconf CLK_TCK)
speed() {  # bytes per second of one 1 GiB download through a SOCKS5 port
  taskset -c "$CCURL" curl -s -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "http://127.0.0.1:$WEB/big.bin"
}
# cspeed PORT PID: "bytes/s cpu-seconds" of one download and the client process.
cspeed() {
  local c0 c1 v
  c0=$(cpu "$2"); v=$(speed "$1"); c1=$(cpu "$2")
  echo "$v $(python3 -c "print(($c1 - $c0) / $HZ)")"
}
tspeed() {  # the same over https to nginx, the inner TLS curl's own
  taskset -c "$CCURL" curl -s -o /dev/null -w '%{speed_download}' --cacert "$d/ca.pem" --socks5 "127.0.0.1:$1" \
    --resolve "tls.via.test:$NGS:127.0.0.1" "https://tls.via.test:$NGS/big.bin"
}
maxof() { python3 -c "print(max($1, $2))"; }
# best "speed cpu": the fastest run, and the least CPU of the three.
better() { python3 -c "import sys; a, b = '$1'.split(), '$2'.split(); print(max(float(a[0]), float(b[0])), min(float(a[1]), float(b[1])))"; }
# One discarded warm-up each, then three rounds taking turns, best of each.
speed "$QV" >/dev/null; speed "$V2S" >/dev/null; speed "$QW" >/dev/null; speed "$V2W" >/dev/null
tspeed "$QD" >/dev/null; tspeed "$QE" >/dev/null
qv="0 1e9"; v2="0 1e9"; qw="0 1e9"; vw="0 1e9"; qd=0; qe=0
for _ in 1 2 3; do
  qv=$(better "$qv" "$(cspeed "$QV" "$QVPID")")
  v2=$(better "$v2" "$(cspeed "$V2S" "$V2PID")")
  qw=$(better "$qw" "$(cspeed "$QW" "$QWPID")")
  vw=$(better "$vw" "$(cspeed "$V2W" "$V2WPID")")
  qd=$(maxof "$qd" "$(tspeed "$QD")")
  qe=$(maxof "$qe" "$(tspeed "$QE")")
done
grep -q "server says direct" "$T/direct.log" || echo "warning: the direct fixture never said direct"
grep -q "server says end" "$T/end.log" || echo "warning: the end fixture never said end"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - $qv $v2 $qw $vw "$qd" "$qe" <<'PY'
import sys
qv, qvc, v2, v2c, qw, qwc, vw, vwc, qd, qe = map(float, sys.argv[1:])
mib = lambda x: x / 1048576
r = lambda a, b: a / b if b else 0
print("1 GiB over VLESS+TLS to v2ray: quor %.0f MiB/s %.2f CPU s/GiB, v2ray client (GOMAXPROCS=1) %.0f MiB/s %.2f CPU s/GiB" % (mib(qv), qvc, mib(v2), v2c))
print("1 GiB over VLESS+WS+TLS to v2ray: quor %.0f MiB/s %.2f CPU s/GiB, v2ray client %.0f MiB/s %.2f CPU s/GiB" % (mib(qw), qwc, mib(vw), vwc))
print("1 GiB https download over Vision to the test server, MiB/s: spliced %.0f, outer TLS kept %.0f" % (mib(qd), mib(qe)))
print("ratios: TLS speed quor/v2ray %.3f CPU %.3f; WS speed %.3f CPU %.3f; vision spliced/unspliced %.3f"
      % (r(qv, v2), r(qvc, v2c), r(qw, vw), r(qwc, vwc), r(qd, qe)))
PY
