#!/usr/bin/env bash
# TLS benchmark on loopback against nginx with TLS 1.3 (TLS_AES_128_GCM_SHA256
# forced, no session resumption): bulk download of 512 MiB through
# TlsDialer/TlsStream beside curl and openssl s_time on the same server, and
# full handshakes per second beside openssl s_time -new. Prints the figures,
# the ratios last.
# Usage: bench/tls_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
BENCH="$BUILD/bench/tls_bench"
# shellcheck source=bench/program.sh
source "$(dirname "$0")/program.sh"
bench_program "$BUILD" tls_bench
T=$(mktemp -d)
NGINX_PID=""
cleanup() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

PORT=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((512 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
echo ok >"$T/www/small.txt"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$T/server.key" -out "$T/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$T/ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext" -out "$T/server.pem" 2>/dev/null
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$PORT ssl;
    root $T/www;
    ssl_certificate $T/server.pem;
    ssl_certificate_key $T/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    ssl_session_tickets off;
    ssl_session_cache off;
  }
}
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
waitport "$PORT" || exit 1

best_curl=0
for _ in 1 2 3; do
  v=$(curl -s -o /dev/null --cacert "$T/ca.pem" --resolve "localhost:$PORT:127.0.0.1" --tlsv1.3 \
    -w '%{speed_download}' "https://localhost:$PORT/big.bin")
  best_curl=$(python3 -c "print(max($best_curl, $v / 1e6))")
done
quor_get=$("$BENCH" get "$PORT" /big.bin "$T/ca.pem" 3)
# s_time: each connection fetches the file; throughput = connections x bytes / time.
stime_get=$(openssl s_time -connect "127.0.0.1:$PORT" -CAfile "$T/ca.pem" -new -www /big.bin -time 8 2>/dev/null |
  python3 -c '
import re, sys
t = sys.stdin.read()
m = re.search(r"(\d+) connections in ([\d.]+)s; ([\d.]+) connections/user sec, bytes read (\d+)", t)
print(int(m.group(4)) / 1e6 / max(float(m.group(2)), 1e-9) if m else 0)')
stime_hs=$(openssl s_time -connect "127.0.0.1:$PORT" -new -time 5 2>/dev/null |
  python3 -c '
import re, sys
t = sys.stdin.read()
m = re.search(r"(\d+) connections in (\d+) real seconds", t)
print(int(m.group(1)) / float(m.group(2)) if m else 0)')
quor_hs=$("$BENCH" handshakes "$PORT" "$T/ca.pem" 5)

printf 'bulk download, TLS 1.3 AES-128-GCM, 512 MiB (MB/s, best of 3)\n'
printf '  quor TlsStream   %8.1f\n' "$quor_get"
printf '  curl             %8.1f\n' "$best_curl"
printf '  openssl s_time   %8.1f\n' "$stime_get"
printf 'full handshakes per second (one at a time)\n'
printf '  quor TlsDialer   %8.1f\n' "$quor_hs"
printf '  openssl s_time   %8.1f\n' "$stime_hs"
python3 - "$quor_get" "$best_curl" "$stime_get" "$quor_hs" "$stime_hs" <<'PY'
import sys
q, c, s, qh, sh = (float(x) for x in sys.argv[1:])
r = lambda a, b: a / b if b else float("nan")
print(f"ratio bulk quor/curl {r(q, c):.2f}  quor/s_time {r(q, s):.2f}  handshakes quor/s_time {r(qh, sh):.2f}")
PY
