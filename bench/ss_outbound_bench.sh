#!/usr/bin/env bash
# Shadowsocks outbound benchmark on loopback, per cipher (aes-128-gcm,
# chacha20-ietf-poly1305): a 1 GiB download through quor's Shadowsocks
# outbound to quor's own ss-listen beside ss-local to ss-server, and the
# client's CPU seconds per GiB of quor against ss-local towards the same
# ss-server. Prints the figures, the ratios last.
# Usage: bench/ss_outbound_bench.sh [path/to/quor_cli]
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
chmod 644 "$T/www/big.bin"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; server { listen 127.0.0.1:$WEB; root $T/www; } }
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

out=""
for method in aes-128-gcm chacha20-ietf-poly1305; do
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
printf '%s' "$out"
