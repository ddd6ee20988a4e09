#!/usr/bin/env bash
# Proxy benchmark on loopback: a 1 GiB download direct, through quor's SOCKS5
# listener (DIRECT), dante-server and microsocks; HTTP-listener connections
# per second beside tinyproxy; resident memory per 1,000 idle proxied
# connections. Prints the figures, the ratios last.
# Usage: bench/proxy_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

WEB=$(freeport); QS=$(freeport); QH=$(freeport); DANTE=$(freeport); MICRO=$(freeport); TINY=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"  # nginx workers run unprivileged
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
echo ok >"$T/www/small.txt"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 300s;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$WEB; root $T/www; }
}
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

cat >"$T/quor.conf" <<CONF
[General]
loglevel = warn
socks-listen = 127.0.0.1:$QS
http-listen = 127.0.0.1:$QH
dns-server = 127.0.0.1
proxy-test-url = http://127.0.0.1:$WEB/small.txt
internet-test-url = http://127.0.0.1:$WEB/small.txt
max-connections = 4096

[Rule]
FINAL,DIRECT
CONF
ulimit -n 65536 2>/dev/null
"$CLI" -c "$T/quor.conf" >"$T/quor.log" 2>&1 &
QPID=$!
PIDS+=($QPID)

cat >"$T/sockd.conf" <<CONF
logoutput: $T/sockd.log
internal: 127.0.0.1 port = $DANTE
external: lo
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
danted -f "$T/sockd.conf" -p "$T/sockd.pid" &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$MICRO" >/dev/null 2>&1 &
PIDS+=($!)
cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
MaxClients 1024
Timeout 600
LogLevel Critical
CONF
tinyproxy -d -c "$T/tinyproxy.conf" &
PIDS+=($!)
for p in $WEB $QS $QH $DANTE $MICRO $TINY; do waitport "$p" || exit 1; done

speed() {  # bytes per second of one 1 GiB download
  curl -s -o /dev/null -w '%{speed_download}' "$@" "http://127.0.0.1:$WEB/big.bin"
}
# One discarded warm-up, then five rounds that take turns, best of each:
# a burst of other load on the machine then hits every contender alike.
speed >/dev/null
direct=0; quor=0; dante=0; micro=0
maxof() { python3 -c "print(max($1, $2))"; }
for _ in 1 2 3 4 5; do
  direct=$(maxof "$direct" "$(speed)")
  quor=$(maxof "$quor" "$(speed --socks5-hostname "127.0.0.1:$QS")")
  dante=$(maxof "$dante" "$(speed --socks5-hostname "127.0.0.1:$DANTE")")
  micro=$(maxof "$micro" "$(speed --socks5-hostname "127.0.0.1:$MICRO")")
done

rate() {  # completed proxied HTTP requests per second, new connection each
  python3 - "$1" "$WEB" <<'PY'
import socket, sys, threading, time
proxy, web = int(sys.argv[1]), int(sys.argv[2])
req = ("GET http://127.0.0.1:%d/small.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (web, web)).encode()
done = [0]; stop = time.time() + 5
def worker():
    while time.time() < stop:
        s = socket.create_connection(("127.0.0.1", proxy))
        s.sendall(req)
        data = b""
        while True:
            b = s.recv(65536)
            if not b: break
            data += b
        s.close()
        if data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.0 200"): done[0] += 1
ts = [threading.Thread(target=worker) for _ in range(16)]
[t.start() for t in ts]; [t.join() for t in ts]
print(done[0] / 5.0)
PY
}
qrate=$(rate "$QH")
trate=$(rate "$TINY")

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
before=$(rss "$QPID")
python3 - "$QH" "$WEB" "$T/idle.ready" <<'PY' &
import socket, sys, time, os
proxy, web, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % web)
    assert s.recv(100).startswith(b"HTTP/1.1 200")
    conns.append(s)
open(ready, "w").close()
time.sleep(30)
PY
IDLE=$!
PIDS+=($IDLE)
for _ in $(seq 600); do [ -e "$T/idle.ready" ] && break; sleep 0.05; done
sleep 1
after=$(rss "$QPID")
kill "$IDLE" 2>/dev/null

python3 - "$direct" "$quor" "$dante" "$micro" "$qrate" "$trate" "$before" "$after" <<'PY'
import sys
d, q, da, mi, qr, tr, b, a = map(float, sys.argv[1:])
mib = lambda x: x / 1048576
print("1 GiB download, MiB/s: direct %.0f, quor socks5 %.0f, dante %.0f, microsocks %.0f" % (mib(d), mib(q), mib(da), mib(mi)))
print("HTTP proxy connections/s: quor %.0f, tinyproxy %.0f" % (qr, tr))
print("resident memory per 1,000 idle proxied connections: %.0f KiB" % (a - b))
print("ratios: quor/direct %.3f, quor/dante %.3f, quor/microsocks %.3f, quor/tinyproxy conn/s %.3f"
      % (q / d, q / da, q / mi, qr / tr if tr else 0))
PY
