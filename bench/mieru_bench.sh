#!/usr/bin/env bash
# Mieru outbound benchmark on loopback: a 1 GiB download through quor's Mieru
# outbound to the Mieru test server (plain, and with a low-entropy traffic
# pattern), beside quor's Shadowsocks aes-128-gcm outbound to ss-server.
# Prints the figures, the ratio last.
# Usage: bench/mieru_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
FIX="$(dirname "$CLI")/fixtures/mieru_server"
PROTO_DIR="$(dirname "$0")/../tests/tunnel/mieru"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
for tool in ss-server nginx curl python3 protoc; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
[ -x "$FIX" ] || { echo "mieru_server not built at $FIX"; exit 1; }
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

WEB=$(freeport)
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
# best of three seconds for the 1 GiB file
download() {
  local best=""
  for _ in 1 2 3; do
    t=$(curl -s --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}' "http://127.0.0.1:$WEB/big.bin")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
  done
  echo "$best"
}

"$FIX" --user bench --password bench-pw >"$T/fix.out" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 100); do MP=$(sed -n 's/^listening //p' "$T/fix.out"); [ -n "$MP" ] && break; sleep 0.05; done
[ -n "$MP" ] || { echo "mieru_server did not start"; exit 1; }
start_client mieru "p = mieru, 127.0.0.1, $MP, username=bench, password=bench-pw, udp=false"
MI=$MIX
LE=$(printf 'lowEntropy { mode: 1 }' | protoc --encode=TrafficPattern -I "$PROTO_DIR" "$PROTO_DIR/traffic_pattern.proto" | base64 -w0)
start_client mieru-le "p = mieru, 127.0.0.1, $MP, username=bench, password=bench-pw, udp=false, traffic-pattern=$LE"
ML=$MIX
SSP=$(freeport)
ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
PIDS+=($!)
waitport "$SSP" || exit 1
start_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
SS=$MIX

download "$MI" >/dev/null  # warm-up
tmi=$(download "$MI"); tml=$(download "$ML"); tss=$(download "$SS")
python3 - "$tmi" "$tml" "$tss" <<'PY'
import sys
tmi, tml, tss = map(float, sys.argv[1:])
print("1 GiB download: mieru %.0f MiB/s, mieru low-entropy mode 1 %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" %
      (1024 / tmi, 1024 / tml, 1024 / tss))
print("ratios: mieru/ss %.2f, mieru low-entropy/ss %.2f" % (tss / tmi, tss / tml))
PY
