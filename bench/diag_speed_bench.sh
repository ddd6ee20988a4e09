#!/usr/bin/env bash
# The download speed test of a diagnostics run (50 MB over 4 connections,
# DIRECT, over TLS to a local nginx serving the speed endpoint "/__down"),
# beside curl fetching the same 4 x 12.5 MB from the same server at once.
# Prints both speeds and the quor/curl ratio last.
# Usage: bench/diag_speed_bench.sh path/to/quor_cli
set -uo pipefail
cli="${1:?usage: diag_speed_bench.sh quor_cli}"
for c in nginx curl openssl python3; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d); pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
TLS=$(port); MIX=$(port)
mkdir -p "$work/www/blob" "$work/tmp" "$work/run" "$work/data"
chmod 755 "$work" "$work/www" "$work/www/blob"
truncate -s 13107200 "$work/www/blob/13107200"
chmod 644 "$work/www/blob/13107200"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/srv.key" -out "$work/srv.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/srv.pem" >/dev/null 2>&1
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $work/tmp/b; proxy_temp_path $work/tmp/p; fastcgi_temp_path $work/tmp/f;
  uwsgi_temp_path $work/tmp/u; scgi_temp_path $work/tmp/s;
  server {
    listen 127.0.0.1:$TLS ssl;
    ssl_certificate $work/srv.pem; ssl_certificate_key $work/srv.key;
    root $work/www;
    location = /__down { rewrite ^ /blob/\$arg_bytes last; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
pids+=($!)
cat >"$work/quor.conf" <<CONF
[General]
loglevel = warn
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:9
ca-file = $work/ca.pem
diag-speed-host = 127.0.0.1:$TLS
proxy-test-url = http://127.0.0.1:9/
internet-test-url = http://127.0.0.1:9/

[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" "$cli" -c "$work/quor.conf" --ctl ctl.sock >"$work/quor.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/run/quor/ctl.sock" ] && break; sleep 0.05; done
sleep 0.3

url="https://127.0.0.1:$TLS/__down?bytes=13107200"
best_curl=0
for _ in 1 2 3; do
  # Like the test itself, from the first payload byte to the last.
  times=$(curl -s --no-progress-meter --cacert "$work/ca.pem" -Z --parallel-max 4 \
    -w '%{time_starttransfer} %{time_total}\n' -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
    "$url" "$url" "$url" "$url") || { echo "curl failed"; exit 1; }
  bps=$(python3 -c "
import sys
rows = [tuple(map(float, l.split())) for l in sys.argv[1].splitlines() if l.strip()]
print(int(52428800 / (max(t for _, t in rows) - min(s for s, _ in rows))))" "$times")
  [ "$bps" -gt "$best_curl" ] && best_curl=$bps
done

best_quor=$(PYTHONPATH="$here/../tests/e2e/lib" python3 - "$work/run/quor/ctl.sock" <<'PY'
import sys
from ctl_client import Ctl
c = Ctl(sys.argv[1])
c.recv()
best = 0
for _ in range(3):
    r = c.call("proxies.diagnose", {"name": "DIRECT", "test": "download", "bytes": 52428800, "concurrency": 4})
    if not r.get("ok"):
        sys.exit("diagnose refused: %s" % r)
    done = c.event("diag.done", 120)["data"]
    c.events = []
    if not done["ok"] or done["result"]["bytes"] != 52428800:
        sys.exit("download failed: %s" % done)
    best = max(best, done["result"]["bps"])
print(best)
PY
) || { echo "quor run failed: $best_quor"; tail -20 "$work/quor.out"; exit 1; }

printf 'curl  4 x 12.5 MB over TLS: %.1f MB/s\n' "$(python3 -c "print($best_curl / 1048576)")"
printf 'quor  download test 50 MB x4: %.1f MB/s\n' "$(python3 -c "print($best_quor / 1048576)")"
printf 'ratio quor/curl: %.2f\n' "$(python3 -c "print($best_quor / $best_curl)")"
