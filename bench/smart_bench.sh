#!/usr/bin/env bash
# Relay throughput through a smart group against its member alone: a 1 GB
# download from nginx on loopback via quor's SOCKS5 listener, once routed to
# a SOCKS5 proxy (microsocks) directly and once to a smart group whose only
# member is that proxy. Best of 5, alternating. Prints both, the ratio last.
# Usage: bench/smart_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"
freeport() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}
WEB=$(freeport); WEB2=$(freeport); QS=$(freeport); MICRO=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c 1000000000 /dev/zero >"$T/www/big.bin"
echo ok >"$T/www/small.txt"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; server { listen 127.0.0.1:$WEB; listen 127.0.0.1:$WEB2; root $T/www; } }
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$MICRO" >/dev/null 2>&1 &
PIDS+=($!)
cat >"$T/quor.conf" <<CONF
[General]
loglevel = warn
socks-listen = 127.0.0.1:$QS
dns-server = 127.0.0.1
proxy-test-url = http://127.0.0.1:$WEB/small.txt
internet-test-url = http://127.0.0.1:$WEB/small.txt

[Proxy]
member = socks5, 127.0.0.1, $MICRO

[Proxy Group]
smart = smart, member

[Rule]
DEST-PORT,$WEB,member
DEST-PORT,$WEB2,smart
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.log" 2>&1 &
PIDS+=($!)
waitport "$WEB" && waitport "$MICRO" && waitport "$QS" || exit 1
# The two nginx ports pick the route: one to the member, one to the group.
speed() {  # PORT
  curl -s -o /dev/null -w '%{speed_download}' --proxy "socks5://127.0.0.1:$QS" "http://127.0.0.1:$1/big.bin"
}
best_alone=0; best_smart=0
for _ in 1 2 3 4 5; do
  a=$(speed "$WEB"); s=$(speed "$WEB2")
  best_alone=$(echo "$a $best_alone" | awk '{print ($1>$2)?$1:$2}')
  best_smart=$(echo "$s $best_smart" | awk '{print ($1>$2)?$1:$2}')
done
awk -v a="$best_alone" -v s="$best_smart" 'BEGIN {
  printf "member alone: %.1f MB/s\nsmart group of that member: %.1f MB/s\nratio smart/alone: %.3f\n", a/1e6, s/1e6, s/a }'
