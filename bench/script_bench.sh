#!/usr/bin/env bash
# Script benchmark on loopback: nginx over TLS decrypted by quor, curl
# through the HTTP listener. 500 small requests over one client connection
# to a path an http-response script (adds one header) hooks and to one no
# script matches, best of 5 alternating; the latency the script adds to each
# request. The same for mitmdump (Debian's mitmproxy) with an addon doing the
# same, against mitmdump without it; each proxy's CPU time per request from
# /proc. Then build/bench/script_bench's in-process figures; the ratios
# (quor's added latency and CPU over mitmdump's) last. A quor_cli or
# script_bench missing from the build tree is built first.
# Usage: bench/script_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
# shellcheck source=bench/program.sh
source "$(dirname "$0")/program.sh"
bench_program "$BUILD" quor_cli script_bench
command -v mitmdump >/dev/null || { echo "mitmdump is missing (apt-get install mitmproxy)" >&2; exit 1; }
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

NGS=$(freeport)
www 0 scripted.txt=ok plain.txt=ok
tls_certs bench.test
web_up 1024 "keepalive_requests 100000;
  $(tls_server "$NGS")"
dns_up bench.test
wait_ports "$NGS" || exit 1
mkdir -p "$T/quor"
cat >"$T/quor/hdr.js" <<'JS'
var h = $response.headers; h['X-Script'] = 'yes'; $done({headers: h});
JS
quor_mitm "[Script]
hdr = type=http-response, pattern=/scripted\\.txt$, script-path=hdr.js
"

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
    --set ssl_verify_upstream_trusted_ca="$T/tls/ca.pem" -s "$T/upstream.py" "$@" >"$T/mitm-$port.out" 2>&1 &
  PIDS+=($!); MITM_PID=$!
}
mitm "$MPLAIN"; MPPID=$MITM_PID
wait_ports "$MPLAIN" || { cat "$T/mitm-$MPLAIN.out"; exit 1; }
mitm "$MHDR" -s "$T/header.py"; MHPID=$MITM_PID
wait_ports "$MHDR" || { cat "$T/mitm-$MHDR.out"; exit 1; }
cat "$T/quor/data/state/mitm/ca.crt" "$T/mitm/mitmproxy-ca-cert.pem" >"$T/trust.pem"

get() { curl -s --proxy "http://127.0.0.1:$1" --cacert "$T/trust.pem" "${@:2}"; }
for p in "$HTTPP" "$MHDR"; do
  get "$p" -D - -o /dev/null "https://bench.test:$NGS/scripted.txt" | grep -qi '^x-script: yes' ||
    { echo "the script did not run behind port $p" >&2; cat "$T/quor/quor.out" "$T"/mitm-*.out; exit 1; }
done

N=500
for f in scripted plain; do
  : >"$T/urls-$f"
  for _ in $(seq $N); do
    echo "url = \"https://bench.test:$NGS/$f.txt\"" >>"$T/urls-$f"
    echo 'output = "/dev/null"' >>"$T/urls-$f"
  done
done
declare -A RATE CPU
once() { # name, proxy port, its pid, path: best rate and summed CPU ticks of the proxy
  local c0 t0 t1
  c0=$(cpu_ticks "$3"); t0=$(date +%s%N)
  get "$2" -K "$T/urls-$4" || exit 1
  t1=$(date +%s%N)
  RATE[$1]=$(python3 -c "print(max(${RATE[$1]:-0}, $N / (($t1 - $t0) / 1e9)))")
  CPU[$1]=$(( ${CPU[$1]:-0} + $(cpu_ticks "$3") - c0 ))
}
R=5
for _ in $(seq $R); do
  once qs "$HTTPP" "$QPID" scripted; once qp "$HTTPP" "$QPID" plain
  once mp "$MPLAIN" "$MPPID" scripted; once ms "$MHDR" "$MHPID" scripted
done
print_load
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
