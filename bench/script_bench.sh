#!/usr/bin/env bash
# Script benchmark on loopback: nginx over TLS decrypted by quor, curl
# through the HTTP listener. 500 small requests over one client connection
# to a path an http-response script (adds one header) hooks and to one no
# script matches; prints both rates, the latency the script adds to each
# request, then build/bench/script_bench's in-process figures, the ratio last.
# Usage: bench/script_bench.sh [path/to/build]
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
echo ok >"$T/www/scripted.txt"
echo ok >"$T/www/plain.txt"
chmod 644 "$T/www"/*
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -keyout "$T/server.key" -out "$T/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:bench.test\n' >"$T/ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext" -out "$T/server.pem" 2>/dev/null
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
cat >"$T/hdr.js" <<'JS'
var h = $response.headers; h['X-Script'] = 'yes'; $done({headers: h});
JS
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

[Script]
hdr = type=http-response, pattern=/scripted\.txt$, script-path=hdr.js

[Rule]
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 & PIDS+=($!)
waitport "$HTTPP" || { cat "$T/quor.out"; exit 1; }
for _ in $(seq 50); do [ -s "$T/data/state/mitm/ca.crt" ] && break; sleep 0.1; done
pcurl() { curl -s --proxy "http://127.0.0.1:$HTTPP" --cacert "$T/data/state/mitm/ca.crt" "$@"; }
pcurl -D - -o /dev/null "https://bench.test:$NGS/scripted.txt" | grep -qi '^x-script: yes' ||
  { echo "the script did not run" >&2; cat "$T/quor.out"; exit 1; }

N=500
rps() { # path, best of 3
  : >"$T/urls"
  for _ in $(seq $N); do echo "url = \"https://bench.test:$NGS/$1\"" >>"$T/urls"; echo 'output = "/dev/null"' >>"$T/urls"; done
  best=0
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    pcurl -K "$T/urls" || exit 1
    v=$(python3 -c "print($N / (($(date +%s%N) - $t0) / 1e9))")
    best=$(python3 -c "print(max($best, $v))")
  done
  echo "$best"
}
script_rps=$(rps scripted.txt); plain_rps=$(rps plain.txt)
printf 'requests per second, %d small requests over one client connection (best of 3)\n' $N
printf '  with an http-response script  %10.1f\n  without a script              %10.1f\n' "$script_rps" "$plain_rps"
python3 -c "print(f'added latency per request: {(1 / $script_rps - 1 / $plain_rps) * 1e6:.0f} us')"
printf 'in process (runner and QuickJS host alone):\n'
"$BUILD/bench/script_bench" | sed 's/^/  /'
python3 -c "print(f'ratio (scripted / unscripted requests per second): {$script_rps / max($plain_rps, 1e-9):.3f}')"
