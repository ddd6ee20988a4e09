#!/usr/bin/env bash
# UDP through an h2-connect outbound: a test proxy that advertises extended
# CONNECT relays DATAGRAM capsules to dnsmasq, and its log shows the
# CONNECT-UDP path and the capsule-protocol header last. Without the setting
# quor warns that udp-relay is unavailable and TCP still works.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$0")/../fixtures/h2connect/h2_udp_server.py"
need_tools openssl nginx dnsmasq curl dig
/usr/bin/python3 -c "import h2" 2>/dev/null || missing python3-h2

web_start 5
dns_start
tls_certs

# h2proxy_start LOG [FLAGS]: the fixture on $H2P.
h2proxy_start() {
  local log="$1"
  shift
  /usr/bin/python3 "$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" "$@" >"$T/h2p.port" 2>"$log" &
  H2PID=$!
  PIDS+=($H2PID)
  for _ in $(seq 100); do
    H2P=$(sed -n 's/^listening //p' "$T/h2p.port")
    [ -n "$H2P" ] && return 0
    sleep 0.05
  done
  echo "FAIL h2_udp_server did not start"; cat "$log"; exit 1
}

GENERAL="ca-file = $T/tls/ca.pem"
h2proxy_start "$T/h2p.log"
quor_start "p = h2-connect, 127.0.0.1, $H2P, sni=proxy.test, udp-relay=true"
udp_ok "h2-connect CONNECT-UDP"
grep -qF "protocol=connect-udp path=/.well-known/masque/udp/127.0.0.1/$DNSQ/ authority=127.0.0.1:$H2P capsule-protocol=?1 last=capsule-protocol" "$T/h2p.log" &&
  ok "CONNECT-UDP path, authority and the capsule-protocol header last" ||
  { bad "CONNECT-UDP request line"; cat "$T/h2p.log"; }
fetch_ok "h2-connect TCP beside UDP"
quor_stop
kill "$H2PID" 2>/dev/null

h2proxy_start "$T/h2p-plain.log" --no-extended-connect
quor_start "p = h2-connect, 127.0.0.1, $H2P, sni=proxy.test, udp-relay=true"
ans=$(timeout 10 python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test 2>/dev/null)
[ -z "$ans" ] && ok "no UDP answer without extended CONNECT" || bad "UDP answered '$ans' without extended CONNECT"
log_has "[h2-connect] 'p' server did not advertise extended CONNECT (RFC 8441); udp-relay unavailable" &&
  ok "the missing extended CONNECT is warned" || { bad "no extended CONNECT warning"; tail -20 "$T/quor.out"; }
grep -q "protocol=connect-udp" "$T/h2p-plain.log" && bad "a CONNECT-UDP request reached the proxy" ||
  ok "no CONNECT-UDP request without the setting"
fetch_ok "h2-connect TCP without extended CONNECT"
quor_stop

exit $fail
