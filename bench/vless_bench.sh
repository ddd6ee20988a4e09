#!/usr/bin/env bash
# VLESS benchmark on loopback: a 1 GiB download through quor's VLESS-over-TLS
# outbound to Debian's v2ray, beside v2ray's own VLESS client to the same
# server (both v2ray processes with GOMAXPROCS=1), over raw TLS and over
# WebSocket in TLS, with each client's CPU seconds per GiB (client processes
# on one core, the servers and curl on others); then a 1 GiB https
# download through quor's Vision flow to the Vision test server, once with
# the server saying "direct" (the inner records travel raw, the outer TLS
# spliced out) and once saying "end" (the outer TLS keeps carrying them).
# With each client the server's own CPU seconds per GiB: the server writes
# every 2 KiB as a TLS record of its own, and a client that keeps up gets
# each as a TCP segment of its own, which costs the server more than the
# large segments a client that falls behind gets. Prints the figures, the
# ratios last.
# Usage: bench/vless_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need v2ray nginx curl openssl python3
fixture_bin vision_server

# A test CA and a server certificate for proxy.test and tls.via.test.
tls_certs
d="$T/tls"

NGS=$(freeport); VLT=$(freeport); V2S=$(freeport)
QV=$(freeport); QD=$(freeport); QE=$(freeport); VLW=$(freeport); V2W=$(freeport); QW=$(freeport)
# Cores: the client under test, the servers, curl.
pin_cores
www $((1024 * 1024 * 1024))
web_up 256 "$(tls_server "$NGS" "ssl_protocols TLSv1.3;")"

v2ray_vless_up

# The Vision test server twice: saying "direct", and saying "end".
fixture_up direct --uuid "$UUID" --cert "$d/server.pem" --key "$d/server.key"
VSD=$FPORT
fixture_up end --uuid "$UUID" --cert "$d/server.pem" --key "$d/server.key" --no-direct
VSE=$FPORT

quor_socks "$QV" "p = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test"
QVPID=$QPID
quor_socks "$QW" "p = vless, 127.0.0.1, $VLW, uuid=$UUID, sni=proxy.test, network=ws, ws-path=/vl"
QWPID=$QPID
quor_socks "$QD" "p = vless, 127.0.0.1, $VSD, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"
quor_socks "$QE" "p = vless, 127.0.0.1, $VSE, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"
wait_ports "$NGS" "$VLT" "$V2S" "$QV" "$QD" "$QE" "$VLW" "$V2W" "$QW" ||
  { for f in "$T"/*.log "$T"/quor-*/quor.out; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }

URL="http://127.0.0.1:$WEB/big.bin"
# speed PORT: bytes per second of one 1 GiB download through a SOCKS5 port.
speed() { curl_cpu 0 --socks5-hostname "127.0.0.1:$1" "$URL" | cut -d' ' -f1; }
# cpu_of PID: its CPU seconds so far.
cpu_of() { python3 -c "f = open('/proc/$1/stat').read().rsplit(')', 1)[1].split(); print((int(f[11]) + int(f[12])) / $HZ)"; }
# cspeed PORT PID: "bytes/s cpu-seconds server-cpu-seconds" of one download:
# the client process's CPU and the v2ray server's.
cspeed() {
  local s0 out
  s0=$(cpu_of "$SPID")
  out=$(curl_cpu "$2" --socks5-hostname "127.0.0.1:$1" "$URL")
  echo "$out $(python3 -c "print($(cpu_of "$SPID") - $s0)")"
}
# best3 "SPEED CPU SRV" "SPEED CPU SRV": the highest speed and the lowest CPUs.
best3() {
  python3 -c "a, b = '$1'.split(), '$2'.split(); print(max(float(a[0]), float(b[0])), min(float(a[1]), float(b[1])), min(float(a[2]), float(b[2])))"
}
tspeed() {  # the same over https to nginx, the inner TLS curl's own
  curl_cpu 0 --cacert "$d/ca.pem" --socks5 "127.0.0.1:$1" \
    --resolve "tls.via.test:$NGS:127.0.0.1" "https://tls.via.test:$NGS/big.bin" | cut -d' ' -f1
}
# One discarded warm-up each, then three rounds taking turns, best of each.
speed "$QV" >/dev/null; speed "$V2S" >/dev/null; speed "$QW" >/dev/null; speed "$V2W" >/dev/null
tspeed "$QD" >/dev/null; tspeed "$QE" >/dev/null
qv="0 1e9 1e9"; v2="0 1e9 1e9"; qw="0 1e9 1e9"; vw="0 1e9 1e9"; qd=0; qe=0
for _ in 1 2 3; do
  qv=$(best3 "$qv" "$(cspeed "$QV" "$QVPID")")
  v2=$(best3 "$v2" "$(cspeed "$V2S" "$V2PID")")
  qw=$(best3 "$qw" "$(cspeed "$QW" "$QWPID")")
  vw=$(best3 "$vw" "$(cspeed "$V2W" "$V2WPID")")
  qd=$(maxof "$qd" "$(tspeed "$QD")")
  qe=$(maxof "$qe" "$(tspeed "$QE")")
done
grep -q "server says direct" "$T/direct.log" || echo "warning: the direct fixture never said direct"
grep -q "server says end" "$T/end.log" || echo "warning: the end fixture never said end"

print_load
python3 - $qv $v2 $qw $vw "$qd" "$qe" <<'PY'
import sys
qv, qvc, qvs, v2, v2c, v2s, qw, qwc, qws, vw, vwc, vws, qd, qe = map(float, sys.argv[1:])
mib = lambda x: x / 1048576
r = lambda a, b: a / b if b else 0
print("1 GiB over VLESS+TLS to v2ray: quor %.0f MiB/s %.2f CPU s/GiB (server %.2f), v2ray client (GOMAXPROCS=1) %.0f MiB/s %.2f CPU s/GiB (server %.2f)" % (mib(qv), qvc, qvs, mib(v2), v2c, v2s))
print("1 GiB over VLESS+WS+TLS to v2ray: quor %.0f MiB/s %.2f CPU s/GiB (server %.2f), v2ray client %.0f MiB/s %.2f CPU s/GiB (server %.2f)" % (mib(qw), qwc, qws, mib(vw), vwc, vws))
print("1 GiB https download over Vision to the test server, MiB/s: spliced %.0f, outer TLS kept %.0f" % (mib(qd), mib(qe)))
print("ratios: TLS speed quor/v2ray %.3f CPU %.3f; WS speed %.3f CPU %.3f; vision spliced/unspliced %.3f"
      % (r(qv, v2), r(qvc, v2c), r(qw, vw), r(qwc, vwc), r(qd, qe)))
PY
