#!/usr/bin/env bash
# HTTP/2 CONNECT end to end: nghttpx --http2-proxy (TLS, ALPN h2, a test CA
# given as ca-file) in front of tinyproxy. curl through quor fetches a 50 MB
# file with the same sha256; ten parallel transfers share the HTTP/2
# connections that max-streams allows (counted with ss); an out-of-range
# max-streams warns and keeps the default.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools nghttpx tinyproxy openssl nginx dnsmasq curl python3 ss

web_start 50
dns_start
tls_certs
TINY=$(freeport); NGH=$(freeport)
cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
Timeout 60
LogLevel Info
MaxClients 50
ConnectPort $WEB
CONF
tinyproxy -d -c "$T/tinyproxy.conf" >"$T/tinyproxy.log" 2>&1 &
PIDS+=($!)
nghttpx --http2-proxy --frontend="127.0.0.1,$NGH" --backend="127.0.0.1,$TINY" --workers=1 \
  --add-forwarded=for --no-ocsp --errorlog-file="$T/nghttpx.log" --accesslog-file="$T/nghttpx.access" \
  "$T/tls/server.key" "$T/tls/server.pem" >/dev/null 2>&1 &
PIDS+=($!)
for p in $TINY $NGH; do waitport "$p" || { echo "FAIL peer on $p did not start"; cat "$T/nghttpx.log"; exit 1; }; done

GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = h2-connect, 127.0.0.1, $NGH, sni=proxy.test, max-streams=3"
fetch_ok "h2-connect through nghttpx and tinyproxy"
# Ten slow transfers at once: ceil(10 / 3) = 4 HTTP/2 connections.
CPIDS=()
for i in $(seq 10); do
  curl -s --max-time 6 --limit-rate 1M --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null \
    "http://127.0.0.1:$WEB/big.bin" &
  CPIDS+=($!)
done
sleep 3
n=$(ss -tnH state established "( dport = :$NGH )" | wc -l)
streams=$(ss -tnH state established "( dport = :$WEB )" | wc -l)
for c in "${CPIDS[@]}"; do kill "$c" 2>/dev/null; wait "$c" 2>/dev/null; done
[ "$streams" -ge 10 ] && [ "$n" -eq 4 ] && ok "ten transfers share 4 HTTP/2 connections (max-streams 3)" ||
  bad "ten transfers ($streams at the web server) used $n HTTP/2 connections, expected 4"
quor_stop

quor_start "p = h2-connect, 127.0.0.1, $NGH, sni=proxy.test, max-streams=500"
log_has "h2-connect 'p' max-streams='500' out of range 1..100, using 3" && ok "h2-connect max-streams out of range warns" ||
  bad "h2-connect max-streams without the warning"
fetch_ok "h2-connect with the default max-streams"
quor_stop

exit $fail
