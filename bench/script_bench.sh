#!/usr/bin/env bash
# Script benchmark on loopback: nginx over TLS decrypted by quor, curl
# through the HTTP listener. 500 small requests over one client connection
# to a path an http-response script (adds one header) hooks and to one no
# script matches, best of 5 alternating; the latency the script adds to each
# request. The same for mitmdump (Debian's mitmproxy) with an addon doing the
# same, against mitmdump without it; each proxy's CPU time per request from
# /proc. Then build/bench/script_bench's in-process figures; the ratios
# (quor's added latency and CPU over mitmdump's) last.
# Usage: bench/script_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
command -v mitmdump >/dev/null || { echo "mitmdump is missing (apt-get install mitmproxy)" >&2; exit 1; }
T=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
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
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 & PIDS+=($!); QPID=$!
waitport "$HTTPP" || { cat "$T/quor.out"; exit 1; }
for _ in $(seq 50); do [ -s "$T/data/state/mitm/ca.crt" ] && break; sleep 0.1; done

# mitmdump: bench.test is not in the system resolver, so an addon sends every
# upstream connection to nginx (keeping the name for SNI); a second instance
# also loads the header addon, the equivalent of hdr.js.
cat >"$T/upstream.py" <<PY
class Upstream:
    def server_connect(self, data):
        data.server.address = ("127.0.0.1", $NGS)
addons = [Upstream()]
PY
cat >"$T/header.py" <<'PY'
class Header:
    def response(self, flow):
        if flow.request.path.endswith("/scripted.txt"):
            flow.response.headers["X-Script"] = "yes"
addons = [Header()]
PY
MPLAIN=$(freeport); MHDR=$(freeport)
mitm() { # port, extra options
  local port=$1; shift
  mitmdump -q --listen-host 127.0.0.1 -p "$port" --set confdir="$T/mitm" \
    --set ssl_verify_upstream_trusted_ca="$T/ca.pem" -s "$T/upstream.py" "$@" >"$T/mitm-$port.out" 2>&1 &
  PIDS+=($!); MITM_PID=$!
}
mitm "$MPLAIN"; MPPID=$MITM_PID
waitport "$MPLAIN" || { cat "$T/mitm-$MPLAIN.out"; exit 1; }
mitm "$MHDR" -s "$T/header.py"; MHPID=$MITM_PID
waitport "$MHDR" || { cat "$T/mitm-$MHDR.out"; exit 1; }
cat "$T/data/state/mitm/ca.crt" "$T/mitm/mitmproxy-ca-cert.pem" >"$T/trust.pem"

get() { curl -s --proxy "http://127.0.0.1:$1" --cacert "$T/trust.pem" "${@:2}"; }
for p in "$HTTPP" "$MHDR"; do
  get "$p" -D - -o /dev/null "https://bench.test:$NGS/scripted.txt" | grep -qi '^x-script: yes' ||
    { echo "the script did not run behind port $p" >&2; cat "$T/quor.out" "$T"/mitm-*.out; exit 1; }
done

N=500
for f in scripted plain; do
  : >"$T/urls-$f"
  for _ in $(seq $N); do
    echo "url = \"https://bench.test:$NGS/$f.txt\"" >>"$T/urls-$f"
    echo 'output = "/dev/null"' >>"$T/urls-$f"
  done
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A RATE CPU
once() { # name, proxy port, its pid, path: best rate and summed CPU ticks of the proxy
  local c0 t0 t1
  c0=$(ticks "$3"); t0=$(date +%s%N)
  get "$2" -K "$T/urls-$4" || exit 1
  t1=$(date +%s%N)
  RATE[$1]=$(python3 -c "print(max(${RATE[$1]:-0}, $N / (($t1 - $t0) / 1e9)))")
  CPU[$1]=$(( ${CPU[$1]:-0} + $(ticks "$3") - c0 ))
}
R=5
for _ in $(seq $R); do
  once qs "$HTTPP" "$QPID" scripted; once qp "$HTTPP" "$QPID" plain
  once mp "$MPLAIN" "$MPPID" scripted; once ms "$MHDR" "$MHPID" scripted
done
HZ=$(getconf CLK_TCK)
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'requests per second, %d small requests over one client connection (best of %d)\n' $N $R
printf '  quor, with an http-response script   %10.1f\n  quor, without a script                %10.1f\n' "${RATE[qs]}" "${RATE[qp]}"
printf '  mitmdump, with the header addon      %10.1f\n  mitmdump, without it                  %10.1f\n' "${RATE[ms]}" "${RATE[mp]}"
python3 -c "
n = $N * $R * 1e-6 * $HZ
us = lambda a, b: (a - b) / n
print(f'added latency per request: quor {(1 / ${RATE[qs]} - 1 / ${RATE[qp]}) * 1e6:.0f} us, mitmdump {(1 / ${RATE[ms]} - 1 / ${RATE[mp]}) * 1e6:.0f} us')
print(f'proxy CPU per request: quor {${CPU[qs]} / n:.0f} us scripted, {${CPU[qp]} / n:.0f} us plain; mitmdump {${CPU[ms]} / n:.0f} us with the addon, {${CPU[mp]} / n:.0f} us without')
print(f'added CPU per request: quor {us(${CPU[qs]}, ${CPU[qp]}):.0f} us, mitmdump {us(${CPU[ms]}, ${CPU[mp]}):.0f} us')"
printf 'in process (runner and QuickJS host alone):\n'
"$BUILD/bench/script_bench" | sed 's/^/  /'
python3 -c "
q = 1 / ${RATE[qs]} - 1 / ${RATE[qp]}; m = 1 / ${RATE[ms]} - 1 / ${RATE[mp]}
qc = ${CPU[qs]} - ${CPU[qp]}; mc = ${CPU[ms]} - ${CPU[mp]}
print(f'ratio (quor / mitmdump): added latency {q / m:.2f}' if m > 0 else 'ratio: mitmdump added no measurable latency', end='')
print(f', added CPU {qc / mc:.2f}' if mc > 0 else '')"
