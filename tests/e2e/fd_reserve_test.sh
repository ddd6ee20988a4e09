#!/usr/bin/env bash
# quor under a hard limit of 1,024 descriptors, and a flood on its HTTP
# listener of 1,500 connections held open (unfinished request heads, each
# closed one replaced at once). The flooded listener refuses new connections
# at once and says so in a throttled line, while fetches through the SOCKS5
# listener (a name looked up upstream, then dialled), queries to quor's DNS
# listener and the control API all keep working, and quor never reports a
# dial that failed for want of descriptors. Counts, not time: every wait is
# generous.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/flood" && pwd)"
need_tools curl python3 dnsmasq dig prlimit

dns_start
WEB=$(freeport); HTTPL=$(freeport); SOCKS=$(freeport); API=$(freeport); DNSL=$(freeport)
ok_web_start

cat >"$T/quor.conf" <<CONF
[General]
http-listen = 127.0.0.1:$HTTPL
socks-listen = 127.0.0.1:$SOCKS
api-listen = 127.0.0.1:$API
dns-listen = 127.0.0.1:$DNSL
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT
CONF
prlimit --nofile=1024:1024 "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -20 "$T/quor.out"; exit 1; }
waitport "$HTTPL" 30 && waitport "$SOCKS" 30 && waitport "$API" 30 || { echo "FAIL quor did not listen"; exit 1; }

# Each prints a word for what it got.
fetch() {
  curl -s -m 30 --proxy "socks5h://127.0.0.1:$SOCKS" -o /dev/null -w '%{http_code}' "http://web.via.test:$WEB/ok.txt"
}
lookup() { dig +short +time=5 +tries=1 @127.0.0.1 -p "$DNSL" name.test A; }
api() { curl -s -m 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$API/version"; }
fds() { ls "/proc/$QPID/fd" 2>/dev/null | wc -l; }
[ "$(fetch)" = 200 ] && [ "$(lookup)" = 10.1.2.3 ] && [ "$(api)" = 200 ] ||
  { echo "FAIL quor does not serve before the flood"; tail -20 "$T/quor.out"; exit 1; }
base=$(fds)

(ulimit -n 4096 && exec python3 -u "$FIX/head_flood.py" "$HTTPL" 3 500 "$T/flood.stop" 300) >"$T/flood.out" 2>&1 &
FLOOD=$!
PIDS+=($FLOOD)
# The checks start once the flood holds (nearly) every descriptor quor may
# have, or has been refused.
for _ in $(seq 600); do
  [ "$(fds)" -ge 980 ] && break
  grep -qF "is out of descriptors" "$T/quor.out" && break
  sleep 0.05
done
full=$(fds)

fetched=0; looked=0; answered=0
for _ in $(seq 10); do
  [ "$(fetch)" = 200 ] && fetched=$((fetched + 1))
  [ "$(lookup)" = 10.1.2.3 ] && looked=$((looked + 1))
  [ "$(api)" = 200 ] && answered=$((answered + 1))
done
# A client of the flooded listener is refused at once, not left waiting.
refused=$(curl -s -m 30 -x "http://127.0.0.1:$HTTPL" -o /dev/null -w '%{http_code} %{time_total}' \
  "http://127.0.0.1:$WEB/ok.txt")
touch "$T/flood.stop"
wait "$FLOOD"

[ "$full" -ge 980 ] && ok "the flood brought quor to $full descriptors ($base before; $(cat "$T/flood.out"))" ||
  bad "the flood brought quor only to $full descriptors ($base before; $(cat "$T/flood.out"))"
[ "$fetched" = 10 ] && ok "every fetch through the SOCKS5 listener succeeded during the flood" ||
  bad "$fetched of 10 fetches through the SOCKS5 listener succeeded during the flood"
[ "$looked" = 10 ] && ok "every query to the DNS listener was answered during the flood" ||
  bad "$looked of 10 queries to the DNS listener were answered during the flood"
[ "$answered" = 10 ] && ok "the control API answered every request during the flood" ||
  bad "the control API answered $answered of 10 requests during the flood"
case "$refused" in
  000\ *) ok "a client of the flooded listener was refused (after ${refused#* } s)" ;;
  *) bad "a client of the flooded listener got '$refused' instead of a refusal" ;;
esac
lines=$(grep -cF "[listen] tcp 127.0.0.1:$HTTPL is out of descriptors (limit 1024" "$T/quor.out")
[ "$lines" -ge 1 ] && [ "$lines" -le 4 ] && ok "the refusals are said in $lines throttled line(s)" ||
  bad "$lines lines about refusals (want 1 to 4)"
grep -qiE "too many open files|dial failed" "$T/quor.out" && bad "a dial or socket ran out of descriptors: $(grep -iE "too many open files|dial failed" "$T/quor.out" | head -3)" ||
  ok "no dial or socket ran out of descriptors"

# The flood's connections go once it stops.
for _ in $(seq 600); do [ "$(fds)" -le $((base + 40)) ] && break; sleep 0.1; done
[ "$(fds)" -le $((base + 40)) ] && ok "descriptors back to $(fds) after the flood" ||
  bad "quor still holds $(fds) descriptors after the flood ($base before)"
[ "$(fetch)" = 200 ] && [ "$(lookup)" = 10.1.2.3 ] && [ "$(api)" = 200 ] && ok "quor serves after the flood" ||
  bad "quor does not serve after the flood"
kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || tail -20 "$T/quor.out"
exit $fail
