#!/usr/bin/env bash
# Scripts without an exchange to hook: a six-field cron rule runs within
# seconds; it fetches from a local nginx through $httpClient and keeps a
# counter in $persistentStore across runs and restarts; a remote script on a
# local https server is first refused as not downloaded yet, then fetched,
# re-applied and listed by the control API and channel, which also run a
# cron script by hand.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools nginx dnsmasq dig curl openssl python3

web_start 1
dns_start
tls_certs
echo "hello from nginx" >"$T/www/hello.txt"
chmod 644 "$T/www/hello.txt"
# The remote script, served over TLS with the test CA.
HTTPS=$(freeport)
mkdir -p "$T/rwww" && chmod 755 "$T/rwww"
cat >"$T/rwww/remote.js" <<'JS'
console.log('remote script ran');
$done();
JS
chmod 644 "$T/rwww/remote.js"
cat >"$T/nginx-tls.conf" <<CONF
worker_processes 1;
pid $T/nginx-tls.pid;
error_log $T/nginx-tls.error.log;
events { worker_connections 64; }
http {
  access_log $T/nginx-tls.access.log;
  server {
    listen 127.0.0.1:$HTTPS ssl;
    ssl_certificate $T/tls/server.pem;
    ssl_certificate_key $T/tls/server.key;
    root $T/rwww;
  }
}
CONF
nginx -c "$T/nginx-tls.conf" -g 'daemon off;' &
PIDS+=($!)
waitport "$HTTPS" || { echo "FAIL TLS nginx did not start"; cat "$T/nginx-tls.error.log"; exit 1; }

cat >"$T/tick.js" <<JS
var n = Number(\$persistentStore.read('counter') || 0) + 1;
\$persistentStore.write(String(n), 'counter');
\$httpClient.get('http://127.0.0.1:$WEB/hello.txt?from=cron', function (err, resp, body) {
  console.log('tick ' + n + ' status=' + (err || resp.status) + ' body=' + String(body).trim());
  \$done();
});
JS
API=$(freeport)
GENERAL="ca-file = $T/tls/ca.pem
api-listen = 127.0.0.1:$API"
QUOR_ARGS="--ctl $T/ctl.sock"
SCRIPTS="[Script]
tick = type=cron, cronexp=*/2 * * * * *, script-path=tick.js, timeout=10
remote = type=cron, cronexp=0 0 1 1 *, script-path=https://tls.via.test:$HTTPS/remote.js"
FINAL=DIRECT
quor_start "" "$SCRIPTS"

log_has "[Script] cron tick scheduled (*/2 * * * * *)" && ok "six-field cron rule scheduled" || bad "cron not scheduled"
log_has "[Script] remote: remote script not downloaded yet (fetching in background)" &&
  ok "remote script first refused as not downloaded yet" || bad "no not-downloaded line"
for _ in $(seq 50); do grep -q "tick 2 status=200" "$T/quor.out" && break; sleep 0.1; done
if grep -q "tick 1 status=200 body=hello from nginx" "$T/quor.out" && grep -q "tick 2 status=200" "$T/quor.out"; then
  ok "cron script ran twice within seconds and fetched from nginx"
else
  bad "cron runs"; grep -F "[Script]" "$T/quor.out" | tail -20
fi
grep -q "GET /hello.txt?from=cron" "$T/nginx/access.log" && ok "nginx access log shows the script's request" ||
  bad "nginx saw no script request"
log_has "[Script] cron tick started" && log_has "[Script] tick finished (" && ok "cron start and finish lines" ||
  bad "cron lines"
log_has "[Script] remote script(s) updated, reloading [Script]" && ok "remote script fetched and re-applied" ||
  bad "remote script not re-applied"
log_has "[Script] remote script remote sha256 $(sha256sum "$T/rwww/remote.js" | cut -d' ' -f1)" &&
  ok "fetched digest logged" || bad "digest line"
# The re-apply loads the remote rule; with MITM off no script count is said.
log_has "[Script] cron remote scheduled (0 0 1 1 *)" && ok "remote script loaded after the fetch" ||
  bad "remote script not loaded"
grep -qE '\[Script\] [0-9]+ script\(s\)' "$T/quor.out" && bad "script count said with MITM off" ||
  ok "no script count with MITM off"
# The control API and channel list both and run the cron script by hand.
LIST=$(curl -s --max-time 5 "http://127.0.0.1:$API/scripts")
python3 - "$LIST" "$HTTPS" <<'PY' && ok "GET /scripts lists the cron and the remote script" || bad "/scripts: $LIST"
import json, sys
s = {e["name"]: e for e in json.loads(sys.argv[1])["scripts"]}
assert s["tick"]["type"] == "cron" and s["tick"]["loaded"] and s["tick"]["trigger"] == "*/2 * * * * *", s
assert s["tick"]["nextMs"] > 0 and s["tick"]["path"] == "tick.js", s
assert s["remote"]["loaded"] and s["remote"]["path"] == "https://tls.via.test:%s/remote.js" % sys.argv[2], s
PY
CODE=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H 'Content-Type: application/json' \
  -d '{"action":"run","name":"remote"}' "http://127.0.0.1:$API/scripts")
[ "$CODE" = 202 ] && log_has "remote script ran" && ok "POST /scripts runs a cron script by hand" ||
  bad "POST /scripts run gave $CODE"
PYTHONPATH="$(dirname "$0")/lib" python3 - "$T/ctl.sock" <<'PY' && ok "script.list and script.run on the channel" ||
import sys
from ctl_client import Ctl
c = Ctl(sys.argv[1])
c.recv()  # hello
def call(i, method, params):
    c.send({"id": i, "method": method, "params": params})
    while True:
        r = c.recv(10)
        if r.get("id") == i:
            return r
r = call(1, "script.list", {})
names = {e["name"]: e for e in r["data"]["scripts"]}
assert r["ok"] and names["tick"]["cronexp"] == "*/2 * * * * *" and names["tick"]["nextMs"] > 0, r
assert names["remote"]["url"].endswith("/remote.js") and "pattern" not in names["tick"], r
r = call(2, "script.run", {"name": "remote"})
assert r["ok"] and r["data"]["status"] == "ok" and "error" not in r["data"], r
r = call(3, "script.run", {"name": "nope"})
assert not r["ok"] and r["error"]["code"] == 1004, r
r = call(4, "script.run", {})
assert not r["ok"] and r["error"]["code"] == 1000, r
PY
  bad "channel script methods"
STORE="$QUOR_DATA_DIR/state/script-store/counter.v"
[ -f "$STORE" ] && [ "$(stat -c %a "$STORE")" = 600 ] && [ "$(stat -c %a "$(dirname "$STORE")")" = 700 ] &&
  ok "store file 0600 in a 0700 folder" || bad "store file modes"
quor_stop
BEFORE=$(cat "$STORE")

# A restart keeps the counter and the cached remote script.
quor_start "" "$SCRIPTS"
log_has "[Script] cron remote scheduled (0 0 1 1 *)" && ! grep -qF "remote script not downloaded yet" "$T/quor.out" &&
  ok "cached remote script loads at start-up" || bad "remote not loaded from cache"
for _ in $(seq 50); do grep -q "tick $((BEFORE + 1)) status=200" "$T/quor.out" && break; sleep 0.1; done
grep -q "tick $((BEFORE + 1)) status=200" "$T/quor.out" && ok "store value read back after a restart ($BEFORE)" ||
  bad "counter did not continue from $BEFORE"
quor_stop
exit $fail
