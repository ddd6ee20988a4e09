#!/usr/bin/env bash
# TLS outbounds on loopback, each client pinned to one core (servers and
# curl on others): a 1 GiB download through quor's Trojan outbound to
# Debian's trojan server beside the trojan package's own client, with each
# client's CPU seconds per GiB; and a 1 GiB download through an https proxy
# (stunnel4 in front of tinyproxy), quor's CPU seconds per GiB as the client
# beside all of curl's with `--proxy https://`. Prints the figures, the
# ratios last.
# Usage: bench/tls_outbound_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in trojan stunnel4 tinyproxy nginx curl openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime, in clock ticks
HZ=$(getconf CLK_TCK)
NC=$(nproc)
CCLI=$((1 % NC)); CSRV=$((2 % NC)); CCURL=$((3 % NC))

d="$T/tls"
mkdir -p "$d"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=proxy.test" \
  -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:proxy.test\n' >"$d/ext.cnf"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
  -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
chmod 644 "$d"/*

WEB=$(freeport); TJ=$(freeport); TJC=$(freeport); QT=$(freeport); TINY=$(freeport); STH=$(freeport); QH=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
chmod 644 "$T/www/big.bin"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on; server { listen 127.0.0.1:$WEB; root $T/www; } }
CONF
taskset -c "$CSRV" nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

cat >"$T/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $TJ, "remote_addr": "127.0.0.1",
 "remote_port": $WEB, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"cert": "$d/server.pem", "key": "$d/server.key", "alpn": ["http/1.1"]}}
JSON
cat >"$T/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $TJC, "remote_addr": "127.0.0.1",
 "remote_port": $TJ, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"verify": true, "cert": "$d/ca.pem", "sni": "proxy.test", "alpn": ["http/1.1"]}}
JSON
taskset -c "$CSRV" trojan -c "$T/trojan-server.json" >"$T/trojan-server.log" 2>&1 &
PIDS+=($!)
taskset -c "$CCLI" trojan -c "$T/trojan-client.json" >"$T/trojan-client.log" 2>&1 &
TJCPID=$!
PIDS+=($TJCPID)

cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
Timeout 600
LogLevel Critical
ConnectPort $WEB
CONF
taskset -c "$CSRV" tinyproxy -d -c "$T/tinyproxy.conf" >/dev/null 2>&1 &
PIDS+=($!)
cat >"$T/stunnel.conf" <<CONF
foreground = yes
pid =
output = $T/stunnel.log
cert = $d/server.pem
key = $d/server.key
[https]
accept = 127.0.0.1:$STH
connect = 127.0.0.1:$TINY
CONF
taskset -c "$CSRV" stunnel4 "$T/stunnel.conf" >/dev/null 2>&1 &
PIDS+=($!)

quor() {  # quor PORT ENTRY: a socks listener whose FINAL is the entry p; PID in QPID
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
quor "$QT" "p = trojan, 127.0.0.1, $TJ, password=bench-pw, sni=proxy.test"
QTPID=$QPID
quor "$QH" "p = https, 127.0.0.1, $STH, sni=proxy.test"
QHPID=$QPID
for p in $WEB $TJ $TJC $QT $TINY $STH $QH; do
  waitport "$p" || { for f in "$T"/*.log; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }
done

# run PID CURL_ARGS...: "bytes/s cpu-seconds" of one download, the CPU of
# the process PID (a client) or, with PID 0, of curl itself.
run() {
  local pid=$1
  shift
  python3 - "$pid" "$HZ" "$CCURL" "$@" <<'PY'
import os, subprocess, sys
pid, hz, core, args = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def cpu(p):
    f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / hz
c0 = cpu(pid) if pid else 0
p = subprocess.Popen(["taskset", "-c", core, "curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}"] + args,
                     stdout=subprocess.PIPE)
out = p.stdout.read()
_, status, ru = os.wait4(p.pid, 0)
c = cpu(pid) - c0 if pid else ru.ru_utime + ru.ru_stime
print(float(out or 0), c)
PY
}
better() { python3 -c "a, b = '$1'.split(), '$2'.split(); print(max(float(a[0]), float(b[0])), min(float(a[1]), float(b[1])))"; }
URL="http://127.0.0.1:$WEB/big.bin"
run "$QTPID" --socks5-hostname "127.0.0.1:$QT" "$URL" >/dev/null
run "$TJCPID" --socks5-hostname "127.0.0.1:$TJC" "$URL" >/dev/null
qt="0 1e9"; tj="0 1e9"; qh="0 1e9"; ch="0 1e9"
for _ in 1 2 3; do
  qt=$(better "$qt" "$(run "$QTPID" --socks5-hostname "127.0.0.1:$QT" "$URL")")
  tj=$(better "$tj" "$(run "$TJCPID" --socks5-hostname "127.0.0.1:$TJC" "$URL")")
  qh=$(better "$qh" "$(run "$QHPID" --socks5-hostname "127.0.0.1:$QH" "$URL")")
  ch=$(better "$ch" "$(run 0 --proxy "https://127.0.0.1:$STH" --proxy-cacert "$d/ca.pem" \
    --proxy-insecure --proxytunnel "$URL")")
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - $qt $tj $qh $ch <<'PY'
import sys
qt, qtc, tj, tjc, qh, qhc, ch, chc = map(float, sys.argv[1:])
if min(qt, tj, qh, ch) <= 0:
    print("warning: a download failed (see the peers' logs); its figures mean nothing")
mib = lambda x: x / 1048576
r = lambda a, b: a / b if b else 0
print("1 GiB over Trojan: quor %.0f MiB/s %.2f CPU s/GiB, trojan client %.0f MiB/s %.2f CPU s/GiB" % (mib(qt), qtc, mib(tj), tjc))
print("1 GiB through an https proxy: quor %.0f MiB/s %.2f CPU s/GiB, curl --proxy https:// %.0f MiB/s %.2f CPU s/GiB"
      % (mib(qh), qhc, mib(ch), chc))
print("ratios: trojan speed quor/trojan %.3f CPU %.3f; https proxy CPU quor/curl %.3f" % (r(qt, tj), r(qtc, tjc), r(qhc, chc)))
PY
