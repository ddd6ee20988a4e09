#!/usr/bin/env bash
# The ws transport end to end: Shadowsocks and Trojan entries with
# network = ws reach v2ray's WebSocket inbounds and fetch a 50 MB file from
# nginx with the same sha256, without TLS and with TLS under the WebSocket
# (a test CA given as ca-file), and Trojan carries a UDP DNS query through
# the same WebSocket path (Trojan without TLS warns).
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools v2ray openssl nginx dnsmasq dig curl python3

web_start 50
dns_start
tls_certs
SSWS=$(freeport); TJWS=$(freeport); SSWSS=$(freeport); TJWSS=$(freeport)
WSTLS="\"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"$T/tls/server.pem\", \"keyFile\": \"$T/tls/server.key\"}]}"
cat >"$T/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $SSWS, "protocol": "shadowsocks",
     "settings": {"method": "aes-128-gcm", "password": "ws-pass", "network": "tcp"},
     "streamSettings": {"network": "ws", "wsSettings": {"path": "/ss"}}},
    {"listen": "127.0.0.1", "port": $TJWS, "protocol": "trojan",
     "settings": {"clients": [{"password": "tj-pass"}]},
     "streamSettings": {"network": "ws", "wsSettings": {"path": "/tj"}}},
    {"listen": "127.0.0.1", "port": $SSWSS, "protocol": "shadowsocks",
     "settings": {"method": "aes-128-gcm", "password": "ws-pass", "network": "tcp"},
     "streamSettings": {"network": "ws", $WSTLS, "wsSettings": {"path": "/ss"}}},
    {"listen": "127.0.0.1", "port": $TJWSS, "protocol": "trojan",
     "settings": {"clients": [{"password": "tj-pass"}]},
     "streamSettings": {"network": "ws", $WSTLS, "wsSettings": {"path": "/tj"}}}
  ],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
PIDS+=($!)
for p in $SSWS $TJWS $SSWSS $TJWSS; do waitport "$p" || { echo "FAIL v2ray did not listen"; cat "$T/v2ray.log"; exit 1; }; done

quor_start "p = ss, 127.0.0.1, $SSWS, cipher=aes-128-gcm, password=ws-pass, network=ws, ws-path=/ss"
fetch_ok "ss over ws"
quor_stop

quor_start "p = trojan, 127.0.0.1, $TJWS, password=tj-pass, tls=false, network=ws, ws-path=/tj"
fetch_ok "trojan over ws"
udp_ok "trojan over ws"
log_has "trojan 'p' has tls = false: **no transport encryption and Trojan itself provides none**" &&
  ok "trojan tls=false warns" || bad "trojan tls=false without the warning"
quor_stop

GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = ss, 127.0.0.1, $SSWSS, cipher=aes-128-gcm, password=ws-pass, tls=true, sni=proxy.test, network=ws, ws-path=/ss"
fetch_ok "ss over ws over TLS"
quor_stop
quor_start "p = trojan, 127.0.0.1, $TJWSS, password=tj-pass, sni=proxy.test, network=ws, ws-path=/tj"
fetch_ok "trojan over ws over TLS"
udp_ok "trojan over ws over TLS"
quor_stop

exit $fail
