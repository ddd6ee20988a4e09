#!/usr/bin/env bash
# Soak benchmark on loopback: 2,000 short requests one after another over one
# long-lived connection, where flow-control credit that is never given back
# would stall every later request.
#  - HTTP/3: bench/soak_bench (H3Session with the pooled connections' default
#    8 MiB connection window) GETs a 16 KiB file from ngtcp2's example server
#    (built by scripts/build-peers.sh): 32 MB over the connection in all.
#  - HTTP/2 MITM: curl over one HTTP/2 client connection to a decrypted host
#    through quor, alternating GETs of a 16 KiB file from nginx and
#    POSTs of 100 KB to a URL that a reject rewrite answers without reading
#    the bodies, whose bytes must still give their window credit back.
# Prints requests/s, how many requests stalled (no answer within 10 s ends
# the run) and, last, the ratio of the last quarter's rate to the first's.
# Usage: bench/soak_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
BENCH="$BUILD/bench/soak_bench"
CLI="$BUILD/quor_cli"
ENV="$BUILD/test-peers.env"
SERVER="$(sed -n 's/^NGTCP2_SERVER=//p' "$ENV" 2>/dev/null)"
[ -x "$SERVER" ] || { echo "run scripts/build-peers.sh first" >&2; exit 1; }
# shellcheck source=bench/program.sh
source "$(dirname "$0")/program.sh"
bench_program "$BUILD" quor_cli soak_bench
for tool in nginx dnsmasq curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
freeport() { python3 -c "import socket;s=socket.socket(socket.AF_INET,socket.$1);s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}
N=2000

mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c 16384 /dev/urandom >"$T/www/small.bin"
head -c 100000 /dev/urandom >"$T/body.bin"
chmod 644 "$T/www"/*
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$T/server.key" -out "$T/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:bench.test,IP:127.0.0.1\n' >"$T/ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext" -out "$T/server.pem" 2>/dev/null

# HTTP/3
QP=$(freeport SOCK_DGRAM)
"$SERVER" -q -d "$T/www" 127.0.0.1 "$QP" "$T/server.key" "$T/server.pem" >/dev/null 2>&1 & PIDS+=($!)
sleep 0.5
read -r h3_done h3_stalled h3_secs h3_early h3_late < <("$BENCH" 127.0.0.1 "$QP" "$T/ca.pem" /small.bin "$N")
[ -n "${h3_done:-}" ] || { echo "soak_bench failed" >&2; exit 1; }

# HTTP/2 through MITM
NGS=$(freeport SOCK_STREAM); DNSQ=$(freeport SOCK_STREAM); WEB=$(freeport SOCK_STREAM); HTTPP=$(freeport SOCK_STREAM)
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$NGS ssl;
    root $T/www;
    ssl_certificate $T/server.pem;
    ssl_certificate_key $T/server.key;
  }
  server { listen 127.0.0.1:$WEB; root $T/www; }
}
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' & PIDS+=($!)
dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
  --bind-interfaces --address=/bench.test/127.0.0.1 >/dev/null 2>&1 & PIDS+=($!)
waitport "$NGS" || exit 1
export QUOR_DATA_DIR="$T/data"
cat >"$T/quor.conf" <<CONF
[General]
loglevel = warn
http-listen = 127.0.0.1:$HTTPP
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
ca-file = $T/ca.pem

[MITM]
hostname = bench.test:$NGS

[URL Rewrite]
/rejected/ _ reject

[Rule]
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 & PIDS+=($!)
waitport "$HTTPP" || { cat "$T/quor.out"; exit 1; }
for _ in $(seq 50); do [ -s "$T/data/state/mitm/ca.crt" ] && break; sleep 0.1; done
: >"$T/urls"
for i in $(seq $N); do
  if [ $((i % 2)) = 0 ]; then
    printf 'url = "https://bench.test:%s/rejected/%d"\ndata-binary = "@%s"\n' "$NGS" "$i" "$T/body.bin" >>"$T/urls"
  else
    printf 'url = "https://bench.test:%s/small.bin"\n' "$NGS" >>"$T/urls"
  fi
  printf 'output = "/dev/null"\nwrite-out = "%%{http_code} %%{num_connects} %%{time_total}\\n"\n' >>"$T/urls"
  printf 'proxy = "http://127.0.0.1:%s"\ncacert = "%s"\nhttp2\nmax-time = 10\n' "$HTTPP" \
    "$T/data/state/mitm/ca.crt" >>"$T/urls"
  [ "$i" -lt $N ] && echo next >>"$T/urls"
done
t0=$(date +%s.%N)
curl -s -K "$T/urls" >"$T/h2.out" 2>/dev/null
t1=$(date +%s.%N)
read -r h2_done h2_stalled h2_conns h2_early h2_late < <(python3 - "$T/h2.out" "$N" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
n = int(sys.argv[2])
answered = [r for r in rows if r[0] in ("200", "404")]
q = len(rows) // 4
rate = lambda part: len(part) / max(sum(float(r[2]) for r in part), 1e-9)
print(len(answered), n - len(answered), sum(int(r[1]) for r in rows), rate(rows[:q]) if q else 0,
      rate(rows[-q:]) if q else 0)
PY
)
h2_secs=$(python3 -c "print($t1 - $t0)")

printf '%d short requests, one after another, over one connection\n' $N
printf '  HTTP/3 (16 KiB GETs)                  %8.1f req/s, %d answered, %d stalled\n' \
  "$(python3 -c "print($h3_done / $h3_secs)")" "$h3_done" "$h3_stalled"
printf '  HTTP/2 client through MITM (GET/POST) %8.1f req/s, %d answered, %d stalled, %d connection(s)\n' \
  "$(python3 -c "print($h2_done / $h2_secs)")" "$h2_done" "$h2_stalled" "$h2_conns"
printf 'ratio last quarter / first quarter requests/s\n'
python3 -c "print(f'  HTTP/3 {$h3_late / max($h3_early, 1e-9):.3f}  HTTP/2 MITM {$h2_late / max($h2_early, 1e-9):.3f}')"
[ "$h3_stalled" = 0 ] && [ "$h2_stalled" = 0 ]
