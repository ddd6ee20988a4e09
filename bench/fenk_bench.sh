#!/usr/bin/env bash
# Fenk outbound benchmark on loopback: a 1 GiB download through quor's Fenk
# outbound (tcp carrier) to the Fenk test server, beside quor's Shadowsocks
# aes-128-gcm outbound to a second quor's ss-listen; then handshakes per
# second (one small HTTP fetch per connection, each a new Noise handshake)
# through both. Prints the figures, the ratios last.
# Usage: bench/fenk_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
FIX="$(dirname "$CLI")/fixtures/fenk_server"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
[ -x "$FIX" ] || { echo "fenk_server not built at $FIX"; exit 1; }
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

WEB=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
echo small >"$T/www/small.txt"
chmod 644 "$T/www/big.bin" "$T/www/small.txt"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on; keepalive_timeout 0; server { listen 127.0.0.1:$WEB; root $T/www; } }
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
waitport "$WEB" || exit 1

# start_client NAME PROXY_LINE [GENERAL_LINE]: a quor with a mixed listener; port in MIX.
start_client() {
  MIX=$(freeport)
  mkdir -p "$T/$1"
  cat >"$T/$1/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
dns-server = 127.0.0.1
loglevel = warn
[Proxy]
$2
[Rule]
FINAL,p
CONF
  [ -n "${3:-}" ] && sed -i "2i $3" "$T/$1/quor.conf"
  QUOR_DATA_DIR="$T/$1/data" "$CLI" -c "$T/$1/quor.conf" >"$T/$1/quor.out" 2>&1 &
  PIDS+=($!)
  waitport "$MIX" || exit 1
}
start_fixture() {
  "$FIX" "$@" >"$T/fix.out" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do
    SNP=$(sed -n 's/^listening //p' "$T/fix.out")
    [ -n "$SNP" ] && return 0
    sleep 0.05
  done
  echo "fenk_server did not start"; exit 1
}
# best of three seconds for the 1 GiB file
download() {
  local best=""
  for _ in 1 2 3; do
    t=$(curl -s --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}' "http://127.0.0.1:$WEB/big.bin")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
  done
  echo "$best"
}
# connections per second: 300 sequential SOCKS5 connects, each one HTTP fetch
cps() {
  python3 - "$1" "$WEB" <<'PY'
import socket, struct, sys, time
socks, web = int(sys.argv[1]), int(sys.argv[2])
n, t0 = 300, time.time()
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", socks))
    c.sendall(b"\x05\x01\x00"); c.recv(2)
    c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", web)); c.recv(10)
    c.sendall(b"GET /small.txt HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
    while c.recv(65536):
        pass
    c.close()
print("%.1f" % (n / (time.time() - t0)))
PY
}

PSK=$(head -c 32 /dev/urandom | base64 -w0)
start_fixture --psk "$PSK"
start_client fenk "p = fenk, 127.0.0.1, $SNP, psk=$PSK"
FK=$MIX
SSP=$(freeport)
start_client server "p = direct" "ss-listen = 127.0.0.1:$SSP, cipher=aes-128-gcm, password=bench-pw"
waitport "$SSP" || exit 1
start_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
SS=$MIX

download "$FK" >/dev/null  # warm-up
tfk=$(download "$FK"); tss=$(download "$SS")
cfk=$(cps "$FK"); css=$(cps "$SS")
python3 - "$tfk" "$tss" "$cfk" "$css" <<'PY'
import sys
tfk, tss, cfk, css = map(float, sys.argv[1:])
print("1 GiB download: fenk tcp %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" % (1024 / tfk, 1024 / tss))
print("handshakes/s (one fetch per connection): fenk %.0f, ss aes-128-gcm %.0f" % (cfk, css))
print("ratios: throughput fenk/ss %.2f; connections/s fenk/ss %.2f" % (tss / tfk, cfk / css))
PY
