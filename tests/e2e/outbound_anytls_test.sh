#!/usr/bin/env bash
# AnyTLS end to end against the AnyTLS test server: curl through quor
# fetches a 50 MB file from nginx with the same sha256; the server sees the
# preamble (SHA-256 of the password, 30 zero bytes of padding) and the
# settings; UDP DNS over the UDP-over-TCP stream reaches dnsmasq; 17
# concurrent requests open exactly two TLS connections (16 streams each); a
# server Alert ends its session's streams and the next request opens a new
# session; what the server sent before it reset its session, with or
# without an Alert, reaches a client that uploads meanwhile, and so do the
# bytes of a target that resets; entry checks warn.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$0")/../fixtures/anytls/anytls_server.py"
need_tools nginx dnsmasq dig curl openssl

web_start 50
dns_start
tls_certs
echo small >"$T/www/small.txt"
chmod 644 "$T/www/small.txt"
GENERAL="ca-file = $T/tls/ca.pem"

# fixture_start: the AnyTLS server on $FP, its log in $T/anytls.log.
fixture_start() {
  fixture_start_as anytls /usr/bin/python3 "$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --password "any-pw"
}
sessions() { grep -c "accepted" "$T/anytls.log"; }
ENTRY="p = anytls, 127.0.0.1, \$FP, password=any-pw, sni=proxy.test"

fixture_start
quor_start "$(eval echo "$ENTRY")"
fetch_ok "anytls"
digest=$(printf '%s' any-pw | sha256sum | cut -d' ' -f1)
if grep -q "session 1 preamble ${digest}001e padding 30 zero=True auth=True" "$T/anytls.log"; then
  ok "preamble: password digest and 30 zero bytes of padding"
else
  bad "preamble not as expected"
  head -3 "$T/anytls.log"
fi
md5=$(printf 'stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000' | md5sum | cut -d' ' -f1)
grep -qF "settings 'v=2\\nclient=quor/0.1\\npadding-md5=$md5'" "$T/anytls.log" &&
  ok "settings with the default scheme's md5" || { bad "settings not seen"; grep settings "$T/anytls.log"; }
grep -q "session 1 settings" "$T/anytls.log" && ! grep -qF "not an AnyTLS server" "$T/quor.out" &&
  ok "the server's settings answer (command 10) is no junk" ||
  { bad "a version-2 server taken for junk"; grep anytls "$T/quor.out" | tail -3; }
udp_ok "anytls UoT"
grep -q "udp to 127.0.0.1:$DNSQ" "$T/anytls.log" && ok "the server relayed UDP over its UoT stream" ||
  bad "no UoT stream at the server"
quor_stop
fixture_stop

# 17 slow downloads at once (the big file outlasts what socket buffers
# absorb): 16 streams fit a session, the 17th opens a second.
fixture_start
quor_start "$(eval echo "$ENTRY")"
cpids=()
for i in $(seq 17); do
  curl -s --max-time 30 --limit-rate 200K --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null \
    "http://127.0.0.1:$WEB/big.bin" &
  cpids+=($!)
done
for _ in $(seq 100); do
  [ "$(grep -c 'stream .* target' "$T/anytls.log")" -ge 17 ] && break
  sleep 0.05
done
sleep 0.3
if [ "$(grep -c 'stream .* target' "$T/anytls.log")" = 17 ] && [ "$(sessions)" = 2 ] &&
  [ "$(grep -c 'new session created' "$T/quor.out")" = 2 ]; then
  ok "17 concurrent requests over 2 TLS connections"
else
  bad "17 concurrent: $(grep -c 'stream .* target' "$T/anytls.log") streams, $(sessions) connections"
fi
for p in "${cpids[@]}"; do kill "$p" 2>/dev/null; done
wait "${cpids[@]}" 2>/dev/null
quor_stop
fixture_stop

# An alert ends the session's streams; the next request opens a new session.
# The stream beside it gets a trickle that never ends, so the alert waits
# behind no backlog and nothing but the alert can end that stream (a time-out
# is no end by the alert).
fixture_start
quor_start "$(eval echo "$ENTRY")"
curl -s --http0.9 --max-time 30 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://trickle.test/" &
slow=$!
for _ in $(seq 100); do grep -q "trickle.test" "$T/anytls.log" && break; sleep 0.05; done
curl -sf --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://alert.test/" && bad "alert request answered"
wait "$slow"
rc=$?
if [ "$rc" = 56 ]; then
  ok "an alert ends the session's streams"
else
  bad "the stream beside the alert ended with curl status $rc, not a reset"
  cat "$T/anytls.log"; grep anytls "$T/quor.out" | tail
fi
before=$(sessions)
[ "$(curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "http://127.0.0.1:$WEB/small.txt")" = small ] &&
  [ "$(sessions)" = $((before + 1)) ] && ok "after the alert a new session serves the next request" ||
  bad "no new session after the alert ($before -> $(sessions))"
log_has '[anytls] server alert: server says goodbye\x1b[2J' && ok "the alert text is logged escaped" ||
  { bad "alert not logged"; grep alert "$T/quor.out"; }
quor_stop
fixture_stop

# The server sends its last bytes and resets the session while the client
# uploads without pause: every byte sent before the reset reaches the
# client, in order, although quor's writes meet the reset before it has read
# them. In many small frames or in full records; an Alert just before the
# reset; the server reading the upload on or no more (the upload backs up).
# One stream per session, so a reset ends only its own stream.
PY="$(dirname "$0")/lib/reset_after_send.py"
fixture_start
quor_start "p = anytls, 127.0.0.1, $FP, password=any-pw, sni=proxy.test, max-streams=1"
for host in reset-300000-16384-0.test reset-20000-100-0-alert.test reset-3000000-65535-2-stall.test; do
  size=${host#reset-}
  size=${size%%-*}
  python3 "$PY" clients "$MIX" 80 30 10 "$host" >"$T/clients.out" 2>&1
  whole=$(grep -c "^$size " "$T/clients.out")
  if [ "$whole" = 30 ]; then
    ok "$host: 30 of 30 connections got all $size bytes"
  else
    bad "$host: $whole of 30 whole: $(sort "$T/clients.out" | uniq -c | sort -rn | head -5 | tr '\n' ';')"
    grep anytls "$T/quor.out" | sed 's/^[^]]*\] //' | sort | uniq -c | sort -rn | head -5
  fi
done
[ "$(grep -c 'server alert: reset follows' "$T/quor.out")" = 30 ] && ok "each alert before a reset logged" ||
  bad "$(grep -c 'server alert: reset follows' "$T/quor.out") of 30 alerts before a reset logged"
quor_stop
fixture_stop

# The target resets (not the session) while the clients upload, with the
# streams sharing sessions: the server ends each stream with a FIN after the
# target's last byte, and every client gets all of them.
SRVP=$(freeport)
python3 "$PY" server "$SRVP" 100000 >"$T/reset-server.log" 2>&1 &
PIDS+=($!)
waitport "$SRVP" || bad "the resetting target did not start"
fixture_start
quor_start "$(eval echo "$ENTRY")"
python3 "$PY" clients "$MIX" "$SRVP" 30 10 >"$T/clients.out" 2>&1
whole=$(grep -c "^100000 " "$T/clients.out")
[ "$whole" = 30 ] && ok "a target's reset: 30 of 30 streams got all 100000 bytes" ||
  bad "a target's reset: $whole of 30 whole: $(sort "$T/clients.out" | uniq -c | sort -rn | head -5 | tr '\n' ';')"
quor_stop
fixture_stop

FINAL=DIRECT quor_start "p = anytls, 127.0.0.1, 9, sni=proxy.test
q = anytls, 127.0.0.1, 9, password=x, sni=proxy.test, max-streams=abc"
log_has "anytls 'p' is missing password, skipped" && ok "anytls without password skipped" ||
  bad "missing password not reported"
log_has "anytls 'q' max-streams='abc' is invalid, using default" && ok "invalid max-streams warns" ||
  bad "invalid max-streams not reported"
quor_stop

exit $fail
