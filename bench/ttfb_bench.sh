#!/usr/bin/env bash
# Time to first byte of a small fetch over a fresh connection, on loopback:
# the median of 100 fetches (each its own connection, one after another)
# from one client process, through quor and through its peer for each row:
# SOCKS5 DIRECT beside microsocks and dante, Shadowsocks (to ss-server)
# beside ss-local, the HTTP proxy beside tinyproxy, Trojan (to the trojan
# server) beside the trojan client. Each client is pinned to one core, the
# servers and the fetcher to others. Then the system calls each client
# makes per connection over 300 fetches (perf, or strace). Prints the figures, the
# ratios last (quor over its best peer; lower is better).
# Usage: bench/ttfb_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need microsocks danted ss-server ss-local tinyproxy trojan nginx openssl python3 taskset
command -v perf >/dev/null || need strace
pin_cores
tls_certs proxy.test
d="$T/tls"
www 0 small.txt=ok
web_up 1024 "keepalive_timeout 0;" taskset -c "$CSRV"

# SOCKS5 DIRECT
QS=$(freeport); MICRO=$(freeport); DANTE=$(freeport)
quor_socks "$QS" ""
QSPID=$QPID
taskset -c "$CCLI" microsocks -i 127.0.0.1 -p "$MICRO" >/dev/null 2>&1 &
MICROPID=$!
PIDS+=("$MICROPID")
cat >"$T/sockd.conf" <<CONF
logoutput: $T/sockd.log
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
taskset -c "$CCLI" danted -f "$T/sockd.conf" -p "$T/sockd.pid" &
DANTEPID=$!
PIDS+=("$DANTEPID")

# Shadowsocks
SSP=$(freeport); QSS=$(freeport); SSL=$(freeport)
taskset -c "$CSRV" ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
PIDS+=($!)
quor_socks "$QSS" "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
QSSPID=$QPID
taskset -c "$CCLI" ss-local -s 127.0.0.1 -p "$SSP" -l "$SSL" -b 127.0.0.1 -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
SSLPID=$!
PIDS+=("$SSLPID")

# HTTP proxy
QH=$(freeport); TINY=$(freeport)
quor_up quor-http "$(profile "http-listen = 127.0.0.1:$QH" "")" taskset -c "$CCLI"
QHPID=$QPID
cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
MaxClients 1024
Timeout 600
LogLevel Critical
CONF
taskset -c "$CCLI" tinyproxy -d -c "$T/tinyproxy.conf" &
TINYPID=$!
PIDS+=("$TINYPID")

# Trojan
TJ=$(freeport); TJC=$(freeport); QT=$(freeport)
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
PIDS+=($!)
taskset -c "$CCLI" trojan -c "$T/trojan-client.json" >"$T/trojan-client.log" 2>&1 &
TJCPID=$!
PIDS+=("$TJCPID")
quor_socks "$QT" "p = trojan, 127.0.0.1, $TJ, password=bench-pw, sni=proxy.test"
QTPID=$QPID

wait_ports "$QS" "$MICRO" "$DANTE" "$SSP" "$QSS" "$SSL" "$QH" "$TINY" "$TJ" "$TJC" "$QT" || exit 1

# fetches KIND PORT N: N fetches of small.txt, each over a new connection
# through the SOCKS5 (socks) or HTTP (http) proxy on PORT; prints the median
# milliseconds from connect to the first byte of the answer.
fetches() {
  taskset -c "$CCURL" python3 - "$1" "$2" "$WEB" "$3" <<'PY'
import socket, statistics, struct, sys, time
kind, port, web, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
get = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
times = []
for _ in range(n):
    t0 = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if kind == "socks":
        c.sendall(b"\x05\x01\x00"); c.recv(2)
        c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", web))
        got = b""
        while len(got) < 10: got += c.recv(10 - len(got))
        c.sendall(get)
    else:
        c.sendall(b"GET http://127.0.0.1:%d/small.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (web, web))
    first = c.recv(65536)
    t1 = time.perf_counter()
    assert first.startswith(b"HTTP/1.1 200") or first.startswith(b"HTTP/1.0 200"), first[:40]
    while c.recv(65536): pass
    c.close()
    times.append((t1 - t0) * 1000)
print("%.2f" % statistics.median(times))
PY
}
# ttfb KIND PORT: the lowest of three medians of 100 (rounds take turns
# between contenders in the caller, so a burst of load hits all alike).
# syscalls PID KIND PORT: system calls of every thread of PID per connection
# over 300 fetches (perf's count, which hardly slows the client; strace
# where perf cannot count).
syscalls() {
  local pid=$1 tids st
  if perf stat -e raw_syscalls:sys_enter -p "$pid" -o "$T/perf.try" -- sleep 0.05 >/dev/null 2>&1 &&
    grep -q sys_enter "$T/perf.try" && ! grep -q "not supported" "$T/perf.try"; then
    perf stat -e raw_syscalls:sys_enter -p "$pid" -o "$T/perf.$pid" >/dev/null 2>&1 &
    st=$!
    sleep 0.3
    fetches "$2" "$3" 300 >/dev/null
    sleep 0.2
    kill -INT "$st"; wait "$st" 2>/dev/null
    awk '/sys_enter/ { gsub(",", "", $1); print $1 / 300; exit }' "$T/perf.$pid"
    return
  fi
  tids=$(ls "/proc/$pid/task" | paste -sd,)
  strace -f -c -q -p "$tids" -o "$T/strace.$pid" 2>/dev/null &
  st=$!
  sleep 0.5
  fetches "$2" "$3" 300 >/dev/null
  kill -INT "$st"; wait "$st" 2>/dev/null
  awk '$NF == "total" { print $(NF-2) / 300; exit }' "$T/strace.$pid"
}

rows="socks:$QS:quor-socks socks:$MICRO:microsocks socks:$DANTE:dante socks:$QSS:quor-ss socks:$SSL:ss-local
http:$QH:quor-http http:$TINY:tinyproxy socks:$QT:quor-trojan socks:$TJC:trojan"
declare -A best
for r in $rows; do fetches "${r%%:*}" "$(echo "$r" | cut -d: -f2)" 20 >/dev/null; done  # warm-up
for _ in 1 2 3; do
  for r in $rows; do
    name=${r##*:}
    v=$(fetches "${r%%:*}" "$(echo "$r" | cut -d: -f2)" 100)
    best[$name]=$(python3 -c "print(min($v, ${best[$name]:-1e9}))")
  done
done
sq=$(syscalls "$QSPID" socks "$QS"); sm=$(syscalls "$MICROPID" socks "$MICRO")
sh=$(syscalls "$QHPID" http "$QH"); stn=$(syscalls "$TINYPID" http "$TINY")
sss=$(syscalls "$QSSPID" socks "$QSS"); ssl=$(syscalls "$SSLPID" socks "$SSL")

print_load
python3 - "${best[quor-socks]}" "${best[microsocks]}" "${best[dante]}" "${best[quor-ss]}" "${best[ss-local]}" \
  "${best[quor-http]}" "${best[tinyproxy]}" "${best[quor-trojan]}" "${best[trojan]}" \
  "$sq" "$sm" "$sh" "$stn" "$sss" "$ssl" <<'PY'
import sys
qs, mi, da, qss, ssl, qh, ti, qt, tj, sq, sm, sh, stn, sss, sssl = map(float, sys.argv[1:])
print("time to first byte, median of 100 fresh connections, ms:")
print("  SOCKS5 DIRECT: quor %.2f, microsocks %.2f, dante %.2f" % (qs, mi, da))
print("  Shadowsocks:   quor %.2f, ss-local %.2f" % (qss, ssl))
print("  HTTP proxy:    quor %.2f, tinyproxy %.2f" % (qh, ti))
print("  Trojan:        quor %.2f, trojan client %.2f" % (qt, tj))
print("system calls per connection: SOCKS5 quor %.0f, microsocks %.0f; HTTP quor %.0f, tinyproxy %.0f; "
      "Shadowsocks quor %.0f, ss-local %.0f" % (sq, sm, sh, stn, sss, sssl))
print("ratios (quor/best peer, time to first byte): socks5 %.3f, shadowsocks %.3f, http %.3f, trojan %.3f"
      % (qs / min(mi, da), qss / ssl, qh / ti, qt / tj))
PY
