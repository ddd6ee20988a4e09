#!/usr/bin/env bash
# Shadowsocks outbound benchmark on loopback, per cipher (aes-128-gcm,
# chacha20-ietf-poly1305): a 1 GiB download through quor's Shadowsocks
# outbound to quor's own ss-listen beside ss-local to ss-server, and the
# client's CPU seconds per GiB of quor against ss-local towards the same
# ss-server, and the resident memory per idle connection of each client
# (2,000 SOCKS5 connections that made one small request and stay open).
# Prints the figures, the ratios last.
# Usage: [SS_METHODS="aes-128-gcm ..."] bench/ss_outbound_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in ss-server ss-local nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime, in clock ticks
HZ=$(getconf CLK_TCK)

WEB=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
echo ok >"$T/www/small.txt"
chmod 644 "$T/www/big.bin" "$T/www/small.txt"
ulimit -n 65536 2>/dev/null
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 8192; }
http { access_log off; sendfile on; keepalive_timeout 300s; server { listen 127.0.0.1:$WEB; root $T/www; } }
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
waitport "$WEB" || exit 1

# start_quor DIR CONFIG_BODY: a quor process with its own data folder; PID in QP.
start_quor() {
  mkdir -p "$T/$1"
  printf '%s\n' "$2" >"$T/$1/quor.conf"
  QUOR_DATA_DIR="$T/$1/data" "$CLI" -c "$T/$1/quor.conf" >"$T/$1/quor.out" 2>&1 &
  QP=$!
  PIDS+=($QP)
}
# download SOCKS_PORT: seconds for the 1 GiB file.
download() {
  curl -s --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}' "http://127.0.0.1:$WEB/big.bin"
}
# measure PID SOCKS_PORT: best of three "seconds cpu_seconds" for one client process.
measure() {
  local best="" cbest=""
  for _ in 1 2 3; do
    local c0 c1 t
    c0=$(cpu "$1")
    t=$(download "$2")
    c1=$(cpu "$1")
    local c=$(python3 -c "print(($c1 - $c0) / $HZ)")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; cbest=$c; fi
  done
  echo "$best $cbest"
}

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
# idle PID SOCKS_PORT: KiB of resident memory per connection held open.
idle() {
  local before after n=2000
  before=$(rss "$1")
  rm -f "$T/idle.ready"
  python3 - "$2" "$WEB" "$T/idle.ready" "$n" <<'PY' &
import socket, struct, sys, time
proxy, web, ready, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    assert r[1] == 0
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = b""
    while not got.endswith(b"ok\n"):
        got += s.recv(4096)
    conns.append(s)
open(ready, "w").close()
time.sleep(60)
PY
  local holder=$!
  for _ in $(seq 1200); do [ -e "$T/idle.ready" ] && break; sleep 0.05; done
  sleep 1
  after=$(rss "$1")
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  python3 -c "print('%.1f' % (($after - $before) / $n))"
}

idle_ratio=""
out=""
for method in ${SS_METHODS:-aes-128-gcm chacha20-ietf-poly1305}; do
  QSS=$(freeport); QMIX=$(freeport); QMIX2=$(freeport); SSP=$(freeport); SL=$(freeport)
  common="proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
dns-server = 127.0.0.1
loglevel = warn"
  start_quor "srv-$method" "[General]
ss-listen = 127.0.0.1:$QSS, cipher=$method, password=bench-pw, udp=false
$common
[Rule]
FINAL,DIRECT"
  start_quor "cli-$method" "[General]
mixed-listen = 127.0.0.1:$QMIX
$common
[Proxy]
p = ss, 127.0.0.1, $QSS, cipher=$method, password=bench-pw
[Rule]
FINAL,p"
  QCLI=$QP
  # The same client towards ss-server, for the CPU comparison with ss-local.
  start_quor "cli2-$method" "[General]
mixed-listen = 127.0.0.1:$QMIX2
$common
[Proxy]
p = ss, 127.0.0.1, $SSP, cipher=$method, password=bench-pw
[Rule]
FINAL,p"
  QCLI2=$QP
  ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m "$method" >/dev/null 2>&1 &
  PIDS+=($!)
  ss-local -s 127.0.0.1 -p "$SSP" -b 127.0.0.1 -l "$SL" -k bench-pw -m "$method" >/dev/null 2>&1 &
  SLP=$!
  PIDS+=($SLP)
  for p in $QSS $QMIX $QMIX2 $SSP $SL; do waitport "$p" || exit 1; done
  download "$QMIX" >/dev/null  # warm-up
  read -r tq _ < <(measure "$QCLI" "$QMIX")
  read -r tl cl < <(measure "$SLP" "$SL")
  read -r tq2 cq2 < <(measure "$QCLI2" "$QMIX2")
  iq=0; il=0
  if [ "$method" = aes-128-gcm ]; then
    iq=$(idle "$QCLI2" "$QMIX2"); il=$(idle "$SLP" "$SL")
    echo "resident memory per idle connection, towards ss-server: quor client $iq KiB, ss-local $il KiB"
    idle_ratio=$(python3 -c "print('%.2f' % ($iq / $il if $il else 0))")
  fi
  line=$(python3 - "$method" "$tq" "$tl" "$cl" "$tq2" "$cq2" <<'PY'
import sys
m, tq, tl, cl, tq2, cq2 = sys.argv[1], *map(float, sys.argv[2:])
print("%s: quor->quor ss-listen %.0f MiB/s, ss-local->ss-server %.0f MiB/s; towards ss-server: quor client %.0f MiB/s "
      "%.2f CPU s/GiB, ss-local %.2f CPU s/GiB" % (m, 1024 / tq, 1024 / tl, 1024 / tq2, cq2, cl))
print("%s ratios: throughput quor/ss-local %.2f, client CPU per GiB ss-local/quor %.2f" % (m, tl / tq, cl / max(cq2, 1e-9)))
PY
)
  echo "$line" | head -1
  out="$out$(echo "$line" | tail -1)
"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s' "$out"
[ -n "$idle_ratio" ] && echo "aes-128-gcm ratio: resident memory per idle connection quor/ss-local $idle_ratio"
