#!/usr/bin/env bash
# The TLS outbounds end to end with a test CA given as ca-file: curl through
# quor's mixed listener and FINAL,<entry> fetches a 50 MB file from nginx
# with the same sha256 through https (stunnel4 in front of tinyproxy with
# basic auth), socks5 and ss with tls=true (stunnel4 in front of dante and
# ss-server) and trojan against Debian's trojan server, with UDP DNS over
# socks5 and trojan. A wrong sni, or no ca-file, fails the certificate
# check; a host-name server is its own sni; trojan tls=false warns; a
# certificate pin is checked, also with insecure=true.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools stunnel4 trojan tinyproxy danted ss-server openssl nginx dnsmasq dig curl python3

web_start 50
dns_start
dante_start
tls_certs
TINY=$(freeport); SSP=$(freeport); STH=$(freeport); STS=$(freeport); STSS=$(freeport); TJ=$(freeport)
cat >"$T/tinyproxy.conf" <<CONF
Port $TINY
Listen 127.0.0.1
Timeout 60
LogLevel Info
ConnectPort $WEB
BasicAuth bob hunter2
CONF
tinyproxy -d -c "$T/tinyproxy.conf" >"$T/tinyproxy.log" 2>&1 &
PIDS+=($!)
ss-server -s 127.0.0.1 -p "$SSP" -k tls-pw -m aes-128-gcm >"$T/ss-server.log" 2>&1 &
PIDS+=($!)
cat >"$T/stunnel.conf" <<CONF
foreground = yes
pid =
output = $T/stunnel.log
cert = $T/tls/server.pem
key = $T/tls/server.key
[https]
accept = 127.0.0.1:$STH
connect = 127.0.0.1:$TINY
[socks]
accept = 127.0.0.1:$STS
connect = 127.0.0.1:$DANTE
[ss]
accept = 127.0.0.1:$STSS
connect = 127.0.0.1:$SSP
CONF
stunnel4 "$T/stunnel.conf" >/dev/null 2>&1 &
PIDS+=($!)
cat >"$T/trojan.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $TJ, "remote_addr": "127.0.0.1",
 "remote_port": $WEB, "password": ["tj-pass"], "log_level": 1,
 "ssl": {"cert": "$T/tls/server.pem", "key": "$T/tls/server.key", "alpn": ["http/1.1"]}}
JSON
trojan -c "$T/trojan.json" >"$T/trojan.log" 2>&1 &
PIDS+=($!)
for p in $TINY $SSP $STH $STS $STSS $TJ; do
  waitport "$p" || { echo "FAIL peer on $p did not start"; cat "$T/stunnel.log" "$T/trojan.log"; exit 1; }
done

GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = https, 127.0.0.1, $STH, username=bob, password=hunter2, sni=proxy.test"
fetch_ok "https through stunnel4 and tinyproxy"
quor_stop
# A host-name server names itself: no sni key, no warning.
quor_start "p = https, tls.via.test, $STH, username=bob, password=hunter2"
fetch_ok "https to a host-name server"
grep -qF "has no sni" "$T/quor.out" && bad "host-name https server warned about sni" || ok "host-name https server is its sni"
quor_stop

# The certificate is checked: a name it does not carry, or a CA not trusted.
tls_refused() {
  if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
    bad "$1 fetched"
  elif log_has "handshake failed"; then
    ok "$1 fails the TLS handshake"
  else
    bad "$1 failed without a handshake failure"; tail -5 "$T/quor.out"
  fi
}
quor_start "p = https, 127.0.0.1, $STH, username=bob, password=hunter2, sni=wrong.test"
tls_refused "https with a wrong sni"
quor_stop
GENERAL=""
quor_start "p = https, 127.0.0.1, $STH, username=bob, password=hunter2, sni=proxy.test"
tls_refused "https without the test CA"
quor_stop
GENERAL="ca-file = $T/tls/ca.pem"

quor_start "p = socks5, 127.0.0.1, $STS, tls=true, sni=proxy.test"
fetch_ok "socks5 over TLS through stunnel4 and dante"
udp_ok "socks5 over TLS"
quor_stop
quor_start "p = ss, 127.0.0.1, $STSS, cipher=aes-128-gcm, password=tls-pw, tls=true, sni=proxy.test, udp=false"
fetch_ok "ss over TLS through stunnel4 and ss-server"
quor_stop

quor_start "p = trojan, 127.0.0.1, $TJ, password=tj-pass, sni=proxy.test"
fetch_ok "trojan against Debian's trojan"
udp_ok "trojan"
quor_stop
# A pin is checked, also with insecure=true and without the test CA, as a
# self-signed server's users write it.
GENERAL=""
PIN=$(openssl x509 -in "$T/tls/server.pem" -outform DER | sha256sum | cut -c1-64)
WRONG=$(printf '%s' "$PIN" | tr '0-9a-f' '1-9a-f0')
quor_start "p = trojan, 127.0.0.1, $TJ, password=tj-pass, insecure=true, server-cert-fingerprint-sha256=$PIN"
fetch_ok "trojan with insecure=true and the server's pin"
quor_stop
quor_start "p = trojan, 127.0.0.1, $TJ, password=tj-pass, insecure=true, server-cert-fingerprint-sha256=$WRONG"
tls_refused "trojan with insecure=true and a wrong pin"
quor_stop
GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = trojan, 127.0.0.1, $TJ, password=tj-pass, tls=false"
log_has "trojan 'p' has tls = false: **no transport encryption and Trojan itself provides none**" &&
  ok "trojan tls=false warns" || bad "trojan tls=false without the warning"
curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin" &&
  bad "plaintext trojan fetched from a TLS server" || ok "plaintext trojan is refused by the TLS server"
quor_stop

exit $fail
