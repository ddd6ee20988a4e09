#!/usr/bin/env bash
# MITM benchmark on loopback: nginx over TLS as the origin, curl through
# quor's HTTP listener. Requests per second (500 small requests over one
# kept client connection) and throughput of a 100 MB download, with the host
# decrypted for a client offering HTTP/2 and for one limited to HTTP/1.1, and
# tunnelled as plain CONNECT; prints the figures, the ratios last.
# Usage: bench/mitm_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

NGS=$(freeport); DNSQ=$(freeport); WEB=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((100 * 1000 * 1000)) /dev/urandom >"$T/www/big.bin"
echo ok >"$T/www/small.txt"
chmod 644 "$T/www"/*
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -keyout "$T/server.key" -out "$T/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:bench.test,DNS:plain.test\n' >"$T/ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext" -out "$T/server.pem" 2>/dev/null
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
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
  --bind-interfaces --address=/bench.test/127.0.0.1 --address=/plain.test/127.0.0.1 >/dev/null 2>&1 & PIDS+=($!)
waitport "$NGS" || exit 1
HTTPP=$(freeport)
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

[Rule]
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 & PIDS+=($!)
waitport "$HTTPP" || { cat "$T/quor.out"; exit 1; }
for _ in $(seq 50); do [ -s "$T/data/state/mitm/ca.crt" ] && break; sleep 0.1; done
cat "$T/ca.pem" "$T/data/state/mitm/ca.crt" >"$T/both.pem"

N=500
rps() { # host, HTTP version option for curl
  : >"$T/urls"
  for _ in $(seq $N); do echo "url = \"https://$1:$NGS/small.txt\"" >>"$T/urls"; echo 'output = "/dev/null"' >>"$T/urls"; done
  python3 - "$1" <<PY
import subprocess, sys, time
t = time.time()
subprocess.run(["curl", "-s", "$2", "--proxy", "http://127.0.0.1:$HTTPP", "--cacert", "$T/both.pem", "-K", "$T/urls"],
               check=True)
print($N / (time.time() - t))
PY
}
mbps() { # host, HTTP version option for curl; best of 3
  best=0
  for _ in 1 2 3; do
    v=$(curl -s "$2" -o /dev/null --proxy "http://127.0.0.1:$HTTPP" --cacert "$T/both.pem" -w '%{speed_download}' \
      "https://$1:$NGS/big.bin")
    best=$(python3 -c "print(max($best, $v / 1e6))")
  done
  echo "$best"
}
# The client offers HTTP/2 and HTTP/1.1 (curl's default) or only HTTP/1.1.
mitm_rps=$(rps bench.test --http2); h1_rps=$(rps bench.test --http1.1); plain_rps=$(rps plain.test --http2)
mitm_mb=$(mbps bench.test --http2); h1_mb=$(mbps bench.test --http1.1); plain_mb=$(mbps plain.test --http2)
printf 'requests per second, %d small requests over one client connection\n' $N
printf '  through MITM, HTTP/2 client    %10.1f\n' "$mitm_rps"
printf '  through MITM, HTTP/1.1 client  %10.1f\n' "$h1_rps"
printf '  plain CONNECT                  %10.1f\n' "$plain_rps"
printf '100 MB download (MB/s, best of 3)\n'
printf '  through MITM, HTTP/2 client    %10.1f\n' "$mitm_mb"
printf '  through MITM, HTTP/1.1 client  %10.1f\n' "$h1_mb"
printf '  plain CONNECT                  %10.1f\n' "$plain_mb"
printf 'ratios (MITM / plain)\n'
python3 -c "
p = max($plain_rps, 1e-9); q = max($plain_mb, 1e-9)
print(f'  requests/s  HTTP/2 {$mitm_rps / p:.3f}  HTTP/1.1 {$h1_rps / p:.3f}')
print(f'  throughput  HTTP/2 {$mitm_mb / q:.3f}  HTTP/1.1 {$h1_mb / q:.3f}')"
