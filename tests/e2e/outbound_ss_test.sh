#!/usr/bin/env bash
# Shadowsocks outbounds end to end: curl through quor's mixed listener and
# FINAL,<entry> fetches a 50 MB file from nginx with the same sha256, and a
# DNS query over quor's SOCKS5 UDP reaches dnsmasq, for the legacy AEAD
# methods against ss-server -u and for the 2022 methods against quor's own
# ss-listen in a second process (a wrong PSK gives the warning); an entry
# chained through dante (underlying-proxy) reaches ss-server through it.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools ss-server danted nginx dnsmasq dig curl python3

web_start 50
dns_start

for method in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 xchacha20-ietf-poly1305; do
  SSP=$(freeport)
  ss-server -s 127.0.0.1 -p "$SSP" -k "pw-$method" -m "$method" -u >"$T/ss-server.log" 2>&1 &
  SPID=$!
  PIDS+=($SPID)
  waitport "$SSP" || bad "$method: ss-server did not listen"
  quor_start "p = ss, 127.0.0.1, $SSP, cipher=$method, password=pw-$method"
  fetch_ok "$method"
  udp_ok "$method"
  quor_stop
  kill "$SPID" 2>/dev/null; wait "$SPID" 2>/dev/null
done

# quor's own ss-listen as the server of the 2022 methods.
start_server() {
  SSP=$(freeport)
  mkdir -p "$T/srv"
  cat >"$T/srv/quor.conf" <<CONF
[General]
loglevel = debug
ss-listen = 127.0.0.1:$SSP, cipher=$1, password=$2, udp=true
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT
CONF
  QUOR_DATA_DIR="$T/srv/data" "$CLI" -c "$T/srv/quor.conf" >"$T/srv/quor.out" 2>&1 &
  SRV=$!
  PIDS+=($SRV)
  waitport "$SSP" || { bad "$1: ss-listen did not start"; cat "$T/srv/quor.out"; }
}
for method in 2022-blake3-aes-128-gcm 2022-blake3-aes-256-gcm 2022-blake3-chacha20-poly1305; do
  len=32
  [ "$method" = 2022-blake3-aes-128-gcm ] && len=16
  psk=$(head -c $len /dev/urandom | base64)
  start_server "$method" "$psk"
  quor_start "p = ss, 127.0.0.1, $SSP, cipher=$method, password=$psk"
  fetch_ok "$method"
  udp_ok "$method"
  quor_stop
  if [ "$method" = 2022-blake3-aes-256-gcm ]; then
    wrong=$(head -c 32 /dev/urandom | base64)
    quor_start "p = ss, 127.0.0.1, $SSP, cipher=$method, password=$wrong"
    if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
      bad "$method: wrong PSK fetched"
    elif grep -qF "[ss-in] fixed header decryption failed" "$T/srv/quor.out"; then
      ok "$method: wrong PSK refused with the warning"
    else
      bad "$method: wrong PSK without the warning"
    fi
    quor_stop
  fi
  kill "$SRV" 2>/dev/null; wait "$SRV" 2>/dev/null
done

# A chain: the ss entry reaches ss-server through dante.
SSP=$(freeport)
ss-server -s 127.0.0.1 -p "$SSP" -k chain-pw -m aes-128-gcm -u >"$T/ss-server.log" 2>&1 &
PIDS+=($!)
dante_start
waitport "$SSP"
quor_start "d = socks5, 127.0.0.1, $DANTE
p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=chain-pw, underlying-proxy=d"
fetch_ok "ss through dante"
udp_ok "ss through dante"
if grep -q "127.0.0.1.$SSP" "$T/sockd.log" && log_has "outbound 'p' connects to server via underlying proxy 'd'"; then
  ok "dante's log shows the hop to ss-server"
else
  bad "dante's log has no hop to ss-server"
  cat "$T/sockd.log"
fi
quor_stop

exit $fail
