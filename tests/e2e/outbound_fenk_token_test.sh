#!/usr/bin/env bash
# Fenk token mode end to end against the token-mode test server (TLS 1.3
# through quor's own engine, HTTP/2 through nghttp2's server API): curl
# through quor fetches a 20 MB file from nginx with the same sha256 with
# wait-ack off and on, while the server delays its answer and checks that no
# payload arrives before it; UDP DNS rides the UDP CONNECT stream to dnsmasq;
# port hopping reaches only the listed ports; a wrong proof, a wrong PSK, a
# server refusing UDP and one offering only TLS 1.2 each give their warning.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/fenk_token_server"
need_tools nginx dnsmasq dig curl openssl python3
[ -x "$FIX" ] || { echo "FAIL fenk_token_server not built at $FIX"; exit 1; }

web_start 20
dns_start
tls_certs
PSK=$(head -c 32 /dev/urandom | base64 -w0)
GENERAL="ca-file = $T/tls/ca.pem"
echo small >"$T/www/small.txt"
chmod 644 "$T/www/small.txt"

# fixture_start ARGS...: the server, first port in $FP, log in $T/fenk.log.
fixture_start() { fixture_start_as fenk "$FIX" --psk "$PSK" --ca "$T/tls/ca.pem" "$T/tls/ca.key" "$@"; }
entry() { echo "p = fenk, 127.0.0.1, $FP, psk=$PSK, carrier=tls, sni=proxy.test$1"; }
small() { [ "$(curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "http://127.0.0.1:$WEB/small.txt")" = small ]; }

# label, server arguments, entry options.
fetch_case() {
  fixture_start $2
  quor_start "$(entry "$3")"
  fetch_ok "$1"
  grep -q "TLSv1.3 alpn 'h2'" "$T/fenk.log" && grep -q "CONNECT 127.0.0.1:$WEB" "$T/fenk.log" &&
    ok "$1: one CONNECT over TLS 1.3 + h2" || { bad "$1: no TLS 1.3 CONNECT at the server"; cat "$T/fenk.log"; }
  if grep -q "data before the answer" "$T/fenk.log"; then
    bad "$1: payload sent before the server's proof was checked"
  else
    ok "$1: no payload before the answer"
  fi
  quor_stop
  fixture_stop
}
fetch_case "token" "--answer-delay 300" ""
fetch_case "token wait-ack" "--answer-delay 300" ", wait-ack=true"
fetch_case "token user, fast-open off" "--user alice" ", user=alice, fast-open=false"

# UDP on its own CONNECT stream to the pseudo-host; the first frames are padded.
fixture_start
quor_start "$(entry ", udp=true")"
udp_ok "token udp"
if grep -q "CONNECT udp.fenk.invalid:443" "$T/fenk.log" &&
  grep -Eq "udp frame [0-9]+ bytes \(([1-9][0-9]+) padding\) to 127.0.0.1:$DNSQ" "$T/fenk.log"; then
  ok "token udp: padded frame to dnsmasq over the pseudo-host stream"
else
  bad "token udp: no padded frame at the server"
  cat "$T/fenk.log"
fi
quor_stop
fixture_stop

# Port hopping: the server listens on the entry's port and two more; every
# connection is dropped (sessions pooled otherwise) by restarting quor.
H1=$(freeport 2); H2=$((H1 + 1))
fixture_start --port 0 --port "$H1" --port "$H2"
got=0
for _ in $(seq 6); do
  quor_start "$(entry ", port-hopping=$H1-$H2")"
  small && got=$((got + 1))
  quor_stop
done
seen=$(sed -n 's/.*accepted on port //p' "$T/fenk.log" | sort -u | tr '\n' ' ')
if [ "$got" = 6 ] && ! grep -q "accepted on port $FP\$" "$T/fenk.log" && [ -n "$seen" ]; then
  ok "token port hopping: six connections to the listed ports only ($seen)"
else
  bad "token port hopping: $got answers, ports seen: $seen (entry port $FP)"
fi
fixture_stop

# warning case: label, server arguments, entry options, quor's warning.
warn_case() {
  fixture_start $2
  quor_start "$(entry "$3")"
  if small; then
    bad "$1: fetched"
  elif log_has "$4"; then
    ok "$1: '$4'"
  else
    bad "$1: no warning"
    tail -20 "$T/quor.out"
    cat "$T/fenk.log"
  fi
  quor_stop
  fixture_stop
}
warn_case "wrong proof" "--bad-proof" "" "[fenk] 'p' server proof mismatch, closing connection"
warn_case "wrong proof, wait-ack" "--bad-proof" ", wait-ack=true" "[fenk] 'p' server proof mismatch, closing connection"
warn_case "wrong user" "--user alice" ", user=bob" "[fenk] 'p' CONNECT rejected with 405: check psk and user"
warn_case "TLS 1.2 only" "--tls12" "" \
  "[fenk] 'p' entry negotiated TLSv1.2 / alpn 'h2', token mode needs TLSv1.3 + h2"

fixture_start --no-udp
quor_start "$(entry ", udp=true")"
python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test >/dev/null 2>&1
log_has "[fenk-udp] 'p' entry refused UDP (403): is udp.enabled off on the server?" &&
  ok "UDP refused: warning" || { bad "UDP refused: no warning"; tail -20 "$T/quor.out"; }
quor_stop
fixture_stop

exit $fail
