#!/usr/bin/env bash
# MASQUE benchmark: a 1 GiB download through quor's MASQUE outbound (plain
# CONNECT over HTTP/3, on loopback) and through CONNECT-IP over HTTP/3 and
# HTTP/2 (the test server in a network namespace, bridged to a TUN device
# with nginx behind it), beside quor's Shadowsocks aes-128-gcm outbound to
# ss-server. Best of three; prints the figures, the ratios last. Needs root
# for the namespace.
# Usage: bench/masque_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
FIX="$(dirname "$CLI")/fixtures/masque_server"
T=$(mktemp -d)
PIDS=()
NS="quor-mqbench-$$"
VH="mqbh$$"
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip link del "$VH" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
for tool in ss-server nginx curl python3 openssl ip; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
[ -x "$FIX" ] || { echo "masque_server not built at $FIX"; exit 1; }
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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench.test" \
  -addext "subjectAltName=DNS:bench.test" -keyout "$T/key.pem" -out "$T/cert.pem" 2>/dev/null

start_client() {
  MIX=$(freeport)
  mkdir -p "$T/$1"
  cat >"$T/$1/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
dns-server = 127.0.0.1
ca-file = $T/cert.pem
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
# download PORT [URL]: best time of three.
download() {
  local best="" url="${2:-http://127.0.0.1:$WEB/big.bin}"
  for _ in 1 2 3; do
    t=$(curl -s --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}' "$url")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
  done
  echo "$best"
}

"$FIX" --cert "$T/cert.pem" --key "$T/key.pem" >"$T/fix.port" 2>"$T/fix.log" &
PIDS+=($!)
for _ in $(seq 100); do
  MP=$(sed -n 's/^listening //p' "$T/fix.port")
  [ -n "$MP" ] && break
  sleep 0.05
done
[ -n "$MP" ] || { echo "masque_server did not start"; exit 1; }
start_client masque "p = masque, 127.0.0.1, $MP, sni=bench.test, udp=false"
MQ=$MIX
SSP=$(freeport)
ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
PIDS+=($!)
waitport "$SSP" || exit 1
start_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
SS=$MIX

# CONNECT-IP: the server in a namespace, its TUN device in front of nginx.
in_ns() { ip netns exec "$NS" "$@"; }
ns_bg() {
  local pf="$1"
  shift
  ip netns exec "$NS" bash -c 'echo $$ >"$0"; exec "$@"' "$pf" "$@" &
  for _ in $(seq 100); do [ -s "$pf" ] && break; sleep 0.02; done
  PIDS+=("$(cat "$pf")")
}
ip netns add "$NS" || { echo "cannot create a network namespace (root needed)"; exit 1; }
ip link add "$VH" type veth peer name mqbn0
ip link set mqbn0 netns "$NS"
ip addr add 10.79.0.1/30 dev "$VH" && ip link set "$VH" up
in_ns ip addr add 10.79.0.2/30 dev mqbn0
in_ns ip link set mqbn0 up
in_ns ip link set lo up
in_ns ip tuntap add dev mqt0 mode tun
in_ns ip addr add 10.77.0.1/24 dev mqt0
in_ns ip link set mqt0 up
sed "s/listen 127.0.0.1:$WEB/listen 10.77.0.1:8080/; s|nginx.pid|nginx-ns.pid|" "$T/nginx/nginx.conf" >"$T/nginx/ns.conf"
ns_bg "$T/nginx-ns.run" nginx -c "$T/nginx/ns.conf" -g 'daemon off;'
ns_bg "$T/fixip.run" "$FIX" --cert "$T/cert.pem" --key "$T/key.pem" --listen 10.79.0.2 --tun mqt0 --h2 \
  >"$T/fixip.port" 2>"$T/fixip.log"
for _ in $(seq 100); do
  IP3=$(sed -n 's/^listening //p' "$T/fixip.port")
  IP2=$(sed -n 's/^listening-h2 //p' "$T/fixip.port")
  [ -n "$IP3" ] && [ -n "$IP2" ] && break
  sleep 0.05
done
[ -n "$IP2" ] || { echo "masque_server (CONNECT-IP) did not start"; cat "$T/fixip.log"; exit 1; }
IPURL="http://10.77.0.1:8080/big.bin"
start_client ip3 "p = masque, 10.79.0.2, $IP3, sni=bench.test, mode=ip, dns=local, udp=false"
MI3=$MIX
start_client ip2 "p = masque, 10.79.0.2, $IP2, sni=bench.test, mode=ip, transport=h2, dns=local, udp=false"
MI2=$MIX

download "$MQ" >/dev/null  # warm-up
tmq=$(download "$MQ"); tss=$(download "$SS")
ti3=$(download "$MI3" "$IPURL"); ti2=$(download "$MI2" "$IPURL")
python3 - "$tmq" "$tss" "$ti3" "$ti2" <<'PY'
import sys
tmq, tss, ti3, ti2 = map(float, sys.argv[1:])
print("1 GiB download: masque CONNECT (h3) %.0f MiB/s, CONNECT-IP (h3) %.0f MiB/s, CONNECT-IP (h2) %.0f MiB/s, "
      "ss aes-128-gcm %.0f MiB/s" % (1024 / tmq, 1024 / ti3, 1024 / ti2, 1024 / tss))
print("ratio masque CONNECT/ss: %.2f" % (tss / tmq))
print("ratio CONNECT-IP h3/ss: %.2f, CONNECT-IP h2/ss: %.2f" % (tss / ti3, tss / ti2))
PY
