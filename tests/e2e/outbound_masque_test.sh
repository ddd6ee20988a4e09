#!/usr/bin/env bash
# MASQUE over HTTP/3 end to end, against the test server in
# tests/fixtures/masque: two downloads through quor share one QUIC
# connection (two CONNECT streams); UDP DNS reaches dnsmasq through
# CONNECT-UDP with the path template and the capsule-protocol header; a 407
# gives the auth message; killing the server mid-download ends curl with an
# error within seconds; against ngtcp2's plain HTTP/3 example server (no
# extended CONNECT) the warning appears and nothing hangs.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
SERVER="$(dirname "$CLI")/fixtures/masque_server"
need_tools openssl nginx dnsmasq curl dig
[ -x "$SERVER" ] || { echo "FAIL masque_server not built"; exit 1; }

web_start 5
dns_start
tls_certs
GENERAL="ca-file = $T/tls/ca.pem"

# masque_start LOG [FLAGS]: the fixture on $MQ.
masque_start() {
  local log="$1"
  shift
  "$SERVER" --cert "$T/tls/server.pem" --key "$T/tls/server.key" "$@" >"$T/mq.port" 2>"$log" &
  MQPID=$!
  PIDS+=($MQPID)
  for _ in $(seq 100); do
    MQ=$(sed -n 's/^listening //p' "$T/mq.port")
    [ -n "$MQ" ] && return 0
    sleep 0.05
  done
  echo "FAIL masque_server did not start"; cat "$log"; exit 1
}

masque_start "$T/mq.log"
quor_start "p = masque, 127.0.0.1, $MQ, sni=proxy.test"
fetch_ok "masque CONNECT (first)"
fetch_ok "masque CONNECT (second)"
conns=$(grep -c '^connection ' "$T/mq.log")
streams=$(grep -c "method=CONNECT protocol= authority=127.0.0.1:$WEB " "$T/mq.log")
[ "$conns" -eq 1 ] && [ "$streams" -eq 2 ] && ok "two downloads share one QUIC connection with two CONNECT streams" ||
  { bad "downloads used $conns connections and $streams CONNECT streams"; cat "$T/mq.log"; }
udp_ok "masque CONNECT-UDP"
grep -qF "method=CONNECT protocol=connect-udp authority=proxy.test:$MQ path=/.well-known/masque/udp/127.0.0.1/$DNSQ/ capsule-protocol=?1 last=capsule-protocol" "$T/mq.log" &&
  ok "CONNECT-UDP carries the template path and capsule-protocol last" || { bad "CONNECT-UDP request"; cat "$T/mq.log"; }
[ "$(grep -c '^connection ' "$T/mq.log")" -eq 1 ] && ok "UDP rides the same connection" || bad "UDP opened another connection"
quor_stop
kill "$MQPID" 2>/dev/null

masque_start "$T/mq-auth.log" --user alice --password right
quor_start "p = masque, 127.0.0.1, $MQ, sni=proxy.test, username=alice, password=wrong"
curl -s --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin" &&
  bad "a download went through with the wrong password" || ok "the wrong password fails the download"
log_has "[masque 'p'] 127.0.0.1:$WEB failed: auth failed (407, check username/password)" &&
  ok "407 gives the auth message" || { bad "no auth message"; tail -20 "$T/quor.out"; }
quor_stop
quor_start "p = masque, 127.0.0.1, $MQ, sni=proxy.test, username=alice, password=right"
fetch_ok "masque CONNECT with credentials"
quor_stop
kill "$MQPID" 2>/dev/null

# A dead server is noticed in seconds (the silent connection is probed and
# the port refuses), not at the 30 s QUIC idle time-out. What quor wrote
# before it noticed still reaches curl, then the reset: the file outlasts
# what curl reads before the kill and everything the buffers on the way may
# hold (curl's receive and quor's send buffer, the QUIC windows), and curl
# has that long to read the held part.
rate=$((10 * 1024 * 1024))
held=$(($(socket_buffers) + 10 * 1024 * 1024))
head -c $((held + 8 * rate)) /dev/urandom >"$T/www/slow.bin"
chmod 644 "$T/www/slow.bin"
masque_start "$T/mq-kill.log"
quor_start "p = masque, 127.0.0.1, $MQ, sni=proxy.test"
curl -s --max-time 60 --limit-rate "$rate" --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/slow.bin" &
cpid=$!
sleep 2
kill -9 "$MQPID"
start=$(date +%s)
wait "$cpid"
rc=$?
took=$(($(date +%s) - start))
[ "$rc" -ne 0 ] && [ "$took" -le $((8 + held / rate)) ] && ok "killing the server ends the CONNECT download with an error (${took} s, rc $rc)" ||
  bad "after the server died curl ended with rc $rc after ${took} s"
log_has "server unreachable (port refused), closing" && ok "the refusals are logged" ||
  { bad "no refusal line"; tail -20 "$T/quor.out"; }
quor_stop

GTLS=/usr/sbin/gtlsserver
if [ -x "$GTLS" ]; then
  GP=$(freeport)
  "$GTLS" -q -d "$T/www" 127.0.0.1 "$GP" "$T/tls/server.key" "$T/tls/server.pem" >"$T/gtls.log" 2>&1 &
  PIDS+=($!)
  sleep 0.5
  quor_start "p = masque, 127.0.0.1, $GP, sni=proxy.test"
  # The CONNECT ends by the server's answer or the 10 s response timer.
  start=$(date +%s)
  curl -s --max-time 30 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"
  took=$(($(date +%s) - start))
  python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test >/dev/null 2>&1
  log_has "[masque 'p'] server did not advertise extended CONNECT: UDP unavailable" &&
    ok "plain HTTP/3 server: the extended CONNECT warning" || { bad "no extended CONNECT warning"; tail -20 "$T/quor.out"; }
  [ "$took" -lt 15 ] && kill -0 "$QPID" 2>/dev/null && ok "plain HTTP/3 server: nothing hangs (${took} s)" ||
    bad "plain HTTP/3 server: took ${took} s or quor died"
  quor_stop
elif [ -n "${CI:-}" ]; then
  bad "gtlsserver (ngtcp2-server) missing"
else
  echo "SKIP (this case only): gtlsserver missing"
fi

exit $fail
