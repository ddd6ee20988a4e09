#!/usr/bin/env bash
# The HTTP control API: the root document, the loopback Host and Origin
# rules without a secret, CORS for a loopback page, the traffic stream while
# curl downloads through quor, the connections snapshot and ping, log streams
# by level (one at "off" gets nothing); then with
# a secret: 401 without credentials, Bearer, and the token on upgrades only.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"

WEB=$(freeport tcp); MIX=$(freeport tcp); API=$(freeport tcp)
mkdir -p "$T/www"
head -c 40000000 /dev/urandom >"$T/www/big.bin"
/usr/bin/python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
waitport "$WEB" || { echo "FAIL web server did not start"; exit 1; }

profile() {
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
$1
dns-server = 127.0.0.1:9
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT
CONF
}
start_quor() {
  "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  waitport "$API" || { echo "FAIL quor API did not listen"; cat "$T/quor.out"; exit 1; }
}
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

profile ""
start_quor
body=$(curl -s "http://127.0.0.1:$API/")
[ "$body" = '{"hello":"quor"}' ] && ok "root document" || bad "root document: $body"
c=$(code -H "Host: evil.example:$API" "http://127.0.0.1:$API/proxies")
[ "$c" = 403 ] && ok "foreign Host refused without a secret" || bad "foreign Host got $c"
c=$(code -X PUT -H "Origin: http://evil.example" -d '{"name":"DIRECT"}' "http://127.0.0.1:$API/proxies/x")
[ "$c" = 403 ] && ok "foreign Origin write refused" || bad "foreign Origin write got $c"
hdrs=$(curl -s -D - -o /dev/null -X OPTIONS -H "Origin: http://127.0.0.1:5173" "http://127.0.0.1:$API/configs")
echo "$hdrs" | grep -q '^HTTP/1.1 204 No Content' && echo "$hdrs" | grep -qi '^Access-Control-Allow-Origin: http://127.0.0.1:5173' \
  && echo "$hdrs" | grep -qi '^Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS' \
  && ok "OPTIONS 204 with CORS for a loopback origin" || bad "OPTIONS answer: $hdrs"

PYTHONPATH="$LIB" /usr/bin/python3 - "$API" "$MIX" "$WEB" <<'PY' || fail=1
import json, subprocess, sys, time
from ws_client import WsClient
api, mix, web = (int(a) for a in sys.argv[1:4])
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

t = WsClient(api, "/traffic")
check(t.status == 101, "traffic upgrade: %d" % t.status)
dl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", "4000k", "-x", "http://127.0.0.1:%d" % mix,
                       "http://127.0.0.1:%d/big.bin" % web])
docs, stamps = [], []
while len(docs) < 3:
    op, p = t.recv()
    if op == 1:
        docs.append(json.loads(p)); stamps.append(time.monotonic())
gaps = [b - a for a, b in zip(stamps, stamps[1:])]
check(all(0.7 < g < 1.4 for g in gaps), "one traffic document a second: gaps %s" % gaps)
check(any(d["down"] > 100000 for d in docs) and all(set(d) == {"up", "down"} for d in docs),
      "traffic reports the download: %s" % docs)

c = WsClient(api, "/connections")
op, p = c.recv()
snap = json.loads(p)
conns = snap.get("connections", [])
check(op == 1 and any(x["metadata"]["destinationPort"] == str(web) and x["chains"] == ["DIRECT"] for x in conns),
      "connections snapshot right after the upgrade lists the download")
c.send(9, b"are you there")
while True:
    op, p = c.recv()
    if op != 1:
        break
check(op == 10 and p == b"are you there", "ping answered by pong with its payload")
c.close(); t.close()
dl.kill(); dl.wait()

# Log streams: a line logged after the upgrade reaches the info stream and
# nothing at all reaches the one at "off".
import socket, urllib.request
info = WsClient(api, "/logs?level=info")
off = WsClient(api, "/logs?level=off")
check(info.status == 101 and off.status == 101, "log stream upgrades: %d %d" % (info.status, off.status))
time.sleep(0.3)
urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/connections" % api, method="DELETE"))
seen = False
end = time.monotonic() + 5
while not seen and time.monotonic() < end:
    op, p = info.recv()
    if op == 1:
        e = json.loads(p)
        seen = e["type"] == "info" and "[api] closed all connections" in e["payload"]
check(seen, "info log stream receives a new line")
off.sock.settimeout(1.5)
try:
    got = off.recv()
except socket.timeout:
    got = None
check(got is None, "log stream at off receives nothing: %s" % (got,))
info.close(); off.close()
sys.exit(1 if failed else 0)
PY

kill "$QPID"; wait "$QPID" 2>/dev/null
profile "api-secret = s3cret-token"
start_quor
c=$(code "http://127.0.0.1:$API/proxies")
[ "$c" = 401 ] && ok "401 without credentials" || bad "no credentials got $c"
c=$(code -H "Authorization: Bearer s3cret-token" "http://127.0.0.1:$API/proxies")
[ "$c" = 200 ] && ok "200 with Bearer" || bad "Bearer got $c"
c=$(code "http://127.0.0.1:$API/proxies?token=s3cret-token")
[ "$c" = 401 ] && ok "token refused outside WebSocket upgrades" || bad "token on GET got $c"
PYTHONPATH="$LIB" /usr/bin/python3 - "$API" <<'PY' || fail=1
import sys
from ws_client import WsClient
api = int(sys.argv[1])
good = WsClient(api, "/memory?token=s3cret-token").status
badc = WsClient(api, "/memory?token=wrong").status
print(("ok" if good == 101 and badc == 401 else "FAIL") + " WebSocket token: %d, wrong token: %d" % (good, badc))
sys.exit(0 if good == 101 and badc == 401 else 1)
PY
[ "$fail" = 0 ] || { echo "--- quor output"; tail -40 "$T/quor.out"; }
exit $fail
