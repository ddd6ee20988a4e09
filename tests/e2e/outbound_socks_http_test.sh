#!/usr/bin/env bash
# SOCKS5 and HTTP CONNECT outbounds end to end: curl through quor's mixed
# listener and FINAL,<entry> fetches a 50 MB file from nginx with the same
# sha256 through dante-server and microsocks (with credentials; wrong ones
# fail the dial) and through tinyproxy with basic auth (a wrong password
# gives the 407 warning); UDP DNS through dante's UDP ASSOCIATE; a [DNS
# Server] group with via= a socks5 entry sends its TCP queries through
# dante, and with via=REJECT no query leaves.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools danted microsocks tinyproxy nginx dnsmasq dig curl python3

web_start 50
dns_start

dante_start
MICRO=$(freeport)
microsocks -i 127.0.0.1 -p "$MICRO" -u alice -P s3cret >/dev/null 2>&1 &
PIDS+=($!)
TINY=$(freeport)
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
for p in $MICRO $TINY; do waitport "$p" || { echo "FAIL peer on $p did not start"; exit 1; }; done

quor_start "p = socks5, 127.0.0.1, $DANTE"
fetch_ok "socks5 via dante"
udp_ok "socks5 UDP ASSOCIATE via dante"
quor_stop

quor_start "p = socks5, 127.0.0.1, $MICRO, username=alice, password=s3cret"
fetch_ok "socks5 via microsocks with credentials"
quor_stop
quor_start "p = socks5, 127.0.0.1, $MICRO, username=alice, password=wrong"
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
  bad "socks5 wrong credentials fetched"
elif log_has "[socks5] username/password rejected by upstream (status=0x"; then
  ok "socks5 wrong credentials fail the dial"
else
  bad "socks5 wrong credentials without the rejection line"
fi
if grep -qF "wrong" "$T/quor.out"; then bad "the password reached the log"; else ok "no password in the log"; fi
quor_stop

quor_start "p = http, 127.0.0.1, $TINY, username=bob, password=hunter2"
fetch_ok "http CONNECT via tinyproxy with basic auth"
quor_stop
quor_start "p = http, 127.0.0.1, $TINY, username=bob, password=wrong-pass"
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
  bad "http wrong password fetched"
# tinyproxy answers a wrong password with 401, not 407; both give the warning.
elif log_has "[http-proxy] 'p' proxy authentication failed (401, check username/password)" ||
  log_has "[http-proxy] 'p' proxy authentication failed (407, check username/password)"; then
  ok "http wrong password gives the authentication warning"
else
  bad "http wrong password without the 407 warning"
  tail -20 "$T/quor.out"
fi
if grep -qF "wrong-pass" "$T/quor.out"; then bad "the password reached the log"; else ok "no password in the log"; fi
quor_stop

# DNS via=: the group's tcp:// queries go through dante; DIRECT resolves
# web.via.test through the group and fetches.
dns_via() {
  FINAL=DIRECT quor_start "d = socks5, 127.0.0.1, $DANTE" "[DNS Server]
viagrp = tcp://127.0.0.1:$DNSQ, via=$1

[DNS Rule]
DOMAIN-SUFFIX,via.test,viagrp"
}
: >"$T/sockd.log"
dns_via d
if curl -sf --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://web.via.test:$WEB/big.bin" &&
  grep -q "127.0.0.1.$DNSQ" "$T/sockd.log"; then
  ok "DNS via=d: TCP query through dante"
else
  bad "DNS via=d"
  tail -5 "$T/sockd.log"
  tail -20 "$T/quor.out"
fi
quor_stop
before=$(grep -c "query\[A\] web2.via.test" "$T/dnsmasq.log")
dns_via REJECT
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://web2.via.test:$WEB/big.bin"; then
  bad "DNS via=REJECT resolved"
elif [ "$(grep -c "query\[A\] web2.via.test" "$T/dnsmasq.log")" = "$before" ]; then
  ok "DNS via=REJECT: no query leaves"
else
  bad "DNS via=REJECT: a query reached dnsmasq"
fi
quor_stop
dns_via nosuch
log_has "[DNS Server] 'viagrp': via='nosuch' is not in [Proxy] / [Proxy Group]; its DoH / tcp:// queries will fail" &&
  ok "unknown via= policy warns" || bad "unknown via= policy without the warning"
quor_stop

exit $fail
