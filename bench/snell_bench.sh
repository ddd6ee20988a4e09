#!/usr/bin/env bash
# Snell outbound benchmark on loopback: a 1 GiB download through quor's
# Snell v4 and v6 (shaped) outbounds to the Snell test server, beside quor's
# Shadowsocks aes-128-gcm outbound to ss-server; then connections per second
# (one small HTTP fetch per connection, reuse off) through each, since Snell
# runs Argon2id twice per new server connection. Prints the figures, the
# ratios last.
# Usage: bench/snell_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
FIX="$(dirname "$CLI")/fixtures/snell_server"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in ss-server nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
[ -x "$FIX" ] || { echo "snell_server not built at $FIX"; exit 1; }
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

# start_client NAME PROXY_LINE: a quor client with a mixed listener; port in MIX.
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
  echo "snell_server did not start"; exit 1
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

start_fixture --psk bench-v4 --version 4
start_client v4 "p = snell, 127.0.0.1, $SNP, psk=bench-v4, udp=false"
V4=$MIX
start_fixture --psk bench-v6 --version 6
start_client v6 "p = snell, 127.0.0.1, $SNP, psk=bench-v6, version=6, udp=false"
V6=$MIX
SSP=$(freeport)
ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
PIDS+=($!)
waitport "$SSP" || exit 1
start_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
SS=$MIX

download "$V4" >/dev/null  # warm-up
tv4=$(download "$V4"); tv6=$(download "$V6"); tss=$(download "$SS")
cv4=$(cps "$V4"); cv6=$(cps "$V6"); css=$(cps "$SS")
# One Argon2id derivation with the session-key parameters (Debian's libargon2).
argon=$(python3 - <<'PY'
import ctypes, time
lib = ctypes.CDLL("libargon2.so.1")
out = ctypes.create_string_buffer(32)
n, t0 = 2000, time.perf_counter()
for _ in range(n):
    lib.argon2id_hash_raw(3, 8, 1, b"bench-v4", 8, b"0123456789abcdef", 16, out, 32)
print((time.perf_counter() - t0) / n)
PY
)
python3 - "$tv4" "$tv6" "$tss" "$cv4" "$cv6" "$css" "${argon:-0}" <<'PY'
import sys
tv4, tv6, tss, cv4, cv6, css, argon = map(float, sys.argv[1:])
print("1 GiB download: snell v4 %.0f MiB/s, snell v6 %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" % (1024 / tv4, 1024 / tv6, 1024 / tss))
print("connections/s (one fetch each): snell v4 %.0f, snell v6 %.0f, ss aes-128-gcm %.0f" % (cv4, cv6, css))
print("Argon2id (t=3, m=8 KiB, p=1): %.2f ms per derivation, two per new Snell connection on each end" % (argon * 1000))
print("ratios: throughput v4/ss %.2f, v6/ss %.2f; connections/s v4/ss %.2f, v6/ss %.2f" %
      (tss / tv4, tss / tv6, cv4 / css, cv6 / css))
PY
