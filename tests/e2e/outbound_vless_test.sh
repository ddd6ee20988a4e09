#!/usr/bin/env bash
# VLESS end to end against Debian's v2ray: over TLS (a test CA given as
# ca-file) and over WebSocket behind nginx terminating TLS, curl through
# quor fetches a 50 MB file from nginx with the same sha256; UDP DNS to
# dnsmasq answers with packet-encoding none (one UDP-command connection per
# destination) and with XUDP (the mux command; v2ray's mux answers only a
# session's first destination, so XUDP's several destinations are shown by
# the unit tests). A wrong uuid is refused by the server; entry checks warn.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools v2ray openssl nginx dnsmasq curl python3

web_start 50
dns_start
tls_certs
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
VLT=$(freeport); VLWS=$(freeport); NGX=$(freeport)
cat >"$T/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $VLT, "protocol": "vless",
     "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"certificates": [{"certificateFile": "$T/tls/server.pem", "keyFile": "$T/tls/server.key"}]}}},
    {"listen": "127.0.0.1", "port": $VLWS, "protocol": "vless",
     "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
     "streamSettings": {"network": "ws", "wsSettings": {"path": "/vl"}}}
  ],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
PIDS+=($!)
mkdir -p "$T/ngws"
cat >"$T/ngws/nginx.conf" <<CONF
worker_processes 1;
pid $T/ngws/nginx.pid;
error_log $T/ngws/error.log;
events { worker_connections 256; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NGX ssl;
    ssl_certificate $T/tls/server.pem;
    ssl_certificate_key $T/tls/server.key;
    location /vl {
      proxy_pass http://127.0.0.1:$VLWS;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 60s;
    }
  }
}
CONF
nginx -c "$T/ngws/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
for p in $VLT $VLWS $NGX; do waitport "$p" || { echo "FAIL peer on $p did not start"; cat "$T/v2ray.log"; exit 1; }; done

GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test, packet-encoding=none"
fetch_ok "vless over TLS"
udp_ok "vless over TLS, packet-encoding none"
quor_stop

quor_start "p = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test"
udp_ok "vless over TLS, XUDP"
quor_stop

quor_start "p = vless, 127.0.0.1, $NGX, uuid=$UUID, sni=proxy.test, network=ws, ws-path=/vl, flow=xtls-rprx-vision, packet-encoding=none"
fetch_ok "vless over ws behind nginx"
udp_ok "vless over ws behind nginx, packet-encoding none"
log_has "vless 'p' does not support flow='xtls-rprx-vision' with network=ws (Vision requires raw TCP); ignored" &&
  ok "vless flow with ws warns" || bad "vless flow with ws without the warning"
quor_stop

quor_start "p = vless, 127.0.0.1, $VLT, uuid=00000000-0000-0000-0000-000000000001, sni=proxy.test"
curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin" &&
  bad "vless with an unknown uuid fetched" || ok "vless with an unknown uuid is refused by the server"
quor_stop

GENERAL=""
quor_start "p = vless, 127.0.0.1, $VLWS, uuid=$UUID, tls=false, network=ws, ws-path=/vl, packet-encoding=packet
bad = vless, 127.0.0.1, $VLT, uuid=1234"
log_has "vless 'bad' uuid is missing or invalid, skipped" && ok "vless bad uuid skipped" || bad "vless bad uuid not reported"
log_has "vless 'p' packet-encoding='packet' is not supported, using xudp" && ok "vless packet-encoding warns" ||
  bad "vless packet-encoding without the warning"
log_has "vless 'p' has tls = false: **no transport encryption**" && ok "vless tls=false warns" ||
  bad "vless tls=false without the warning"
fetch_ok "vless over plain ws"
udp_ok "vless over plain ws, XUDP"
quor_stop

exit $fail
