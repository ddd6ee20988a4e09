# Sourced by the API flood tests after harness.sh: a plain web server, and
# quor with a mixed listener and the control API behind a secret, started
# under FD_LIMIT descriptors (hard limit too) when that is set. Gives fetch
# and dashboard (each prints the status code and the seconds taken),
# flood_count (connections the flood made) and served.
WEB=$(freeport); MIX=$(freeport); API=$(freeport)
SECRET=flood-s3cret
ok_web_start

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
api-secret = $SECRET
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT
CONF
if [ -n "${FD_LIMIT:-}" ]; then
  # The hard limit too, so quor cannot raise its soft one past it.
  (ulimit -n "$FD_LIMIT" && exec "$CLI" -c "$T/quor.conf") >"$T/quor.out" 2>&1 &
else
  "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
fi
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -20 "$T/quor.out"; exit 1; }
waitport "$MIX" 30 && waitport "$API" 30 || { echo "FAIL quor did not listen"; exit 1; }

fetch() { curl -s -m 60 -x "http://127.0.0.1:$MIX" -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$WEB/ok.txt"; }
dashboard() {
  curl -s -m 60 -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $SECRET" \
    "http://127.0.0.1:$API/version"
}
flood_count() { cat "$T"/flood.stop.count.* 2>/dev/null | awk '{ n += $1 } END { print n + 0 }'; }
served() { "$1" | grep -q '^200 '; }
