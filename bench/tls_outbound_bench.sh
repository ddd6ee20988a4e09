#!/usr/bin/env bash
# TLS outbounds on loopback, each client pinned to one core (servers and
# curl on others): a 1 GiB download through quor's Trojan outbound to
# Debian's trojan server beside the trojan package's own client, with each
# client's CPU seconds per GiB and the CPU seconds per GiB the one-core
# trojan server spends for each client, with the average size of the
# segments it sends that client and the ACKs it gets back per MiB; and a
# 1 GiB download through an https proxy
# (stunnel4 in front of tinyproxy), quor's CPU seconds per GiB as the client
# beside all of curl's with `--proxy https://`. Prints the figures, the
# ratios last.
# Usage: bench/tls_outbound_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need trojan stunnel4 tinyproxy nginx curl openssl python3 taskset
pin_cores

tls_certs proxy.test
d="$T/tls"

TJ=$(freeport); TJC=$(freeport); QT=$(freeport); TINY=$(freeport); STH=$(freeport); QH=$(freeport)
www $((1024 * 1024 * 1024))
web_up 256 "" taskset -c "$CSRV"

cat >"$T/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $TJ, "remote_addr": "127.0.0.1",
 "remote_port": $WEB, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"cert": "$d/server.pem", "key": "$d/server.key", "alpn": ["http/1.1"]}}
JSON
cat >"$T/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $TJC, "remote_addr": "127.0.0.1",
 "remote_port": $TJ, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"verify": true, "cert": "$d/ca.pem", "sni": "proxy.test", "alpn": ["http/1.1"]}}
JSON
taskset -c "$CSRV" trojan -c "$T/trojan-server.json" >"$T/trojan-server.log" 2>&1 &
TJSPID=$!
PIDS+=("$TJSPID")
taskset -c "$CCLI" trojan -c "$T/trojan-client.json" >"$T/trojan-client.log" 2>&1 &
TJCPID=$!
PIDS+=("$TJCPID")

cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
Timeout 600
LogLevel Critical
ConnectPort $WEB
CONF
taskset -c "$CSRV" tinyproxy -d -c "$T/tinyproxy.conf" >/dev/null 2>&1 &
PIDS+=($!)
cat >"$T/stunnel.conf" <<CONF
foreground = yes
pid =
output = $T/stunnel.log
cert = $d/server.pem
key = $d/server.key
[https]
accept = 127.0.0.1:$STH
connect = 127.0.0.1:$TINY
CONF
taskset -c "$CSRV" stunnel4 "$T/stunnel.conf" >/dev/null 2>&1 &
PIDS+=($!)

quor_socks "$QT" "p = trojan, 127.0.0.1, $TJ, password=bench-pw, sni=proxy.test"
QTPID=$QPID
quor_socks "$QH" "p = https, 127.0.0.1, $STH, sni=proxy.test"
QHPID=$QPID
wait_ports "$TJ" "$TJC" "$QT" "$TINY" "$STH" "$QH" ||
  { for f in "$T"/*.log "$T"/quor-*/quor.out; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }

URL="http://127.0.0.1:$WEB/big.bin"
# trojan_run CLIENT_PID SOCKS_PORT: "bytes/s client-cpu server-cpu segment-bytes acks-per-MiB" of one
# download, the last two from the server's socket towards that client,
# sampled while it runs.
trojan_run() {
  local s0 s1 out last="" l
  s0=$(cpu_ticks "$TJSPID")
  curl_cpu "$1" --socks5-hostname "127.0.0.1:$2" "$URL" >"$T/run.out" &
  local cu=$!
  while kill -0 "$cu" 2>/dev/null; do
    l=$(ss -tinH state established "( sport = :$TJ )" 2>/dev/null | tr '\n' ' ')
    [ -n "$l" ] && last=$l
    sleep 0.2
  done
  wait "$cu"
  s1=$(cpu_ticks "$TJSPID")
  out=$(cat "$T/run.out")
  python3 - "$out" "$(( s1 - s0 ))" "$HZ" "$last" <<'PY'
import re, sys
out, ticks, hz, ss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def f(k):
    m = re.search(k + r":(\d+)", ss)
    return int(m.group(1)) if m else 0
sent, segs, acks = f("bytes_sent"), f("data_segs_out"), f("segs_in")
print(out, ticks / hz, sent / segs if segs else 0, acks / (sent / 1048576) if sent else 0)
PY
}
# tbetter "SPEED CPU SCPU SEG ACKS" x2: the higher speed, the lower CPUs, the segment figures of the lower server CPU.
tbetter() {
  python3 -c "
a, b = [float(x) for x in '$1'.split()], [float(x) for x in '$2'.split()]
s = a if a[2] <= b[2] else b
print(max(a[0], b[0]), min(a[1], b[1]), s[2], s[3], s[4])"
}
curl_cpu "$QTPID" --socks5-hostname "127.0.0.1:$QT" "$URL" >/dev/null
curl_cpu "$TJCPID" --socks5-hostname "127.0.0.1:$TJC" "$URL" >/dev/null
qt="0 1e9 1e9 0 0"; tj="0 1e9 1e9 0 0"; qh="0 1e9"; ch="0 1e9"
for _ in 1 2 3; do
  qt=$(tbetter "$qt" "$(trojan_run "$QTPID" "$QT")")
  tj=$(tbetter "$tj" "$(trojan_run "$TJCPID" "$TJC")")
  qh=$(better "$qh" "$(curl_cpu "$QHPID" --socks5-hostname "127.0.0.1:$QH" "$URL")")
  ch=$(better "$ch" "$(curl_cpu 0 --proxy "https://127.0.0.1:$STH" --proxy-cacert "$d/ca.pem" \
    --proxy-insecure --proxytunnel "$URL")")
done

print_load
python3 - $qt $tj $qh $ch <<'PY'
import sys
qt, qtc, qts, qtseg, qtack, tj, tjc, tjs, tjseg, tjack, qh, qhc, ch, chc = map(float, sys.argv[1:])
if min(qt, tj, qh, ch) <= 0:
    print("warning: a download failed (see the peers' logs); its figures mean nothing")
mib = lambda x: x / 1048576
r = lambda a, b: a / b if b else 0
print("1 GiB over Trojan: quor %.0f MiB/s %.2f CPU s/GiB, trojan client %.0f MiB/s %.2f CPU s/GiB" % (mib(qt), qtc, mib(tj), tjc))
print("trojan server: %.2f CPU s/GiB with quor (segments of %.0f bytes, %.0f ACKs per MiB), %.2f with the trojan client"
      " (%.0f bytes, %.0f ACKs per MiB)" % (qts, qtseg, qtack, tjs, tjseg, tjack))
print("1 GiB through an https proxy: quor %.0f MiB/s %.2f CPU s/GiB, curl --proxy https:// %.0f MiB/s %.2f CPU s/GiB"
      % (mib(qh), qhc, mib(ch), chc))
print("ratios: trojan speed quor/trojan %.3f CPU %.3f server CPU %.3f; https proxy CPU quor/curl %.3f"
      % (r(qt, tj), r(qtc, tjc), r(qts, tjs), r(qhc, chc)))
PY
