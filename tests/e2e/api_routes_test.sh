#!/usr/bin/env bash
# The control API's configuration, test and lookup routes and its built-in
# panel: the raw profile with its etag, a save refused without a reload,
# PATCH mode, a DIRECT delay test against a local 204, a group delay test, a
# name lookup through dnsmasq, module previews refused without a secret and
# served with one (over https from a local server the profile's ca-file
# trusts), installed from the preview and enabled through /modules, panel
# path checks, and the panel in headless Chromium switching a group member by
# a click.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
PANEL="$(cd "$(dirname "$0")/../../src/control/panel" && pwd)"

for tool in dnsmasq dig curl chromium openssl; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool missing (scripts/install-packages.sh --test)"; exit 1; }
done

WEB=$(freeport tcp); MIX=$(freeport tcp); API=$(freeport tcp); WEBS=$(freeport tcp)
mkdir -p "$T/www" "$T/ui" "$T/outside"
cp -r "$PANEL/." "$T/ui/"
echo "secret profile text" >"$T/outside/secret.txt"
ln -s "$T/outside/secret.txt" "$T/ui/leak.txt"
{
  echo "#!name=big"
  echo "[Rule]"
  for i in $(seq 400); do echo "DOMAIN,host$i.module.test,DIRECT"; done
} >"$T/www/big.modules"

tls_certs

# /generate_204 answers 204; other paths are files of $T/www. With a
# certificate and key it serves https.
cat >"$T/web.py" <<'PY'
import http.server, sys, functools, ssl
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/generate_204"):
            self.send_response(204); self.send_header("Content-Length", "0"); self.end_headers(); return
        super().do_GET()
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), functools.partial(H, directory=sys.argv[2]))
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
/usr/bin/python3 "$T/web.py" "$WEB" "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
/usr/bin/python3 "$T/web.py" "$WEBS" "$T/www" "$T/tls/server.pem" "$T/tls/server.key" >"$T/webs.log" 2>&1 &
PIDS+=($!)
# name.test and the via.test names, answering before quor starts.
dns_start
waitport "$WEB" && waitport "$WEBS" || { echo "FAIL web server did not start"; exit 1; }

profile() {
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
external-ui = $T/ui
$1
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/generate_204
internet-test-url = http://127.0.0.1:$WEB/generate_204

[Proxy Group]
sel = select, DIRECT, REJECT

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
U="http://127.0.0.1:$API"

profile ""
start_quor

# The raw profile and its etag.
raw=$(curl -s "$U/configs/raw")
etag=$(printf '%s' "$raw" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["etag"])')
want=$(sha256sum "$T/quor.conf" | cut -d' ' -f1)
[ "$etag" = "$want" ] && ok "raw profile etag is the file's sha256" || bad "etag $etag, file $want"

# Saving reloads the profile: the change is applied and a backup kept; the
# old etag is stale afterwards.
new=$(sed 's/^loglevel = info$/loglevel = debug/' "$T/quor.conf")
body=$(printf '%s' "$new" | /usr/bin/python3 -c 'import json,sys; print(json.dumps({"payload": sys.stdin.read()}))')
r=$(curl -s -w ' %{http_code}' -X PUT -H "If-Match: \"$etag\"" --data-binary "$body" "$U/configs")
case "$r" in
  *'"applied":["loglevel"]'*' 200') grep -q '^loglevel = debug$' "$T/quor.conf" && ok "PUT saves and reloads" ||
    bad "PUT answered but the file is unchanged" ;;
  *) bad "PUT answer: $r" ;;
esac
r=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "If-Match: \"$etag\"" --data-binary "$body" "$U/configs")
[ "$r" = 409 ] && ok "a stale etag gives 409" || bad "stale etag gave $r"
b=$(curl -s "$U/configs/backups")
case "$b" in
  '{"backups":[{"name":"quor.conf.bak-'*) ok "backup list holds the saved profile's backup" ;;
  *) bad "backups: $b" ;;
esac

# Mode switch.
c=$(code -X PATCH --data-binary '{"mode":"Direct"}' "$U/configs")
mode=$(curl -s "$U/configs" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["mode"])')
[ "$c" = 204 ] && [ "$mode" = direct ] && ok "PATCH mode direct" || bad "PATCH mode: $c, mode $mode"
c=$(code -X PATCH --data-binary '{"mode":"sideways"}' "$U/configs")
[ "$c" = 400 ] && ok "PATCH unknown mode 400" || bad "PATCH unknown mode got $c"
curl -s -o /dev/null -X PATCH --data-binary '{"mode":"rule"}' "$U/configs"

# Latency tests and a name lookup.
d=$(curl -s "$U/proxies/DIRECT/delay?timeout=3000")
echo "$d" | grep -Eq '^\{"delay":[0-9]+,"meanDelay":[0-9]+\}$' && ok "DIRECT delay against a local 204: $d" \
  || bad "DIRECT delay: $d"
g=$(curl -s "$U/group/sel/delay?timeout=3000")
echo "$g" | grep -Eq '^\{"DIRECT":[0-9]+,"REJECT":0\}$' && ok "group delay lists members, failed as 0: $g" \
  || bad "group delay: $g"
q=$(curl -s "$U/dns/query?name=name.test&type=A")
[ "$q" = '{"Status":0,"Question":[{"Name":"name.test","Type":1}],"Answer":[{"Name":"name.test","Type":1,"TTL":0,"data":"10.1.2.3"}]}' ] \
  && ok "DNS query route through dnsmasq" || bad "DNS query: $q"

# Module previews need a secret.
c=$(code -X POST -H 'Content-Type: application/json' --data-binary "{\"url\":\"http://127.0.0.1:$WEB/big.modules\"}" "$U/modules/preview")
[ "$c" = 403 ] && ok "module preview refused without a secret" || bad "module preview without secret got $c"

# Panel files.
c=$(code "$U/ui")
[ "$c" = 301 ] && ok "/ui redirects" || bad "/ui got $c"
h=$(curl -s -D - -o "$T/index.html" "$U/ui/")
cmp -s "$T/index.html" "$T/ui/index.html" && echo "$h" | grep -qi '^Cache-Control: no-cache' && ok "/ui/ serves index.html" \
  || bad "/ui/ answer: $h"
c=$(code --path-as-is "$U/ui/%2e%2e/outside/secret.txt")
[ "$c" = 400 ] && ok "escaped dot-dot 400" || bad "escaped dot-dot got $c"
c=$(code "$U/ui/leak.txt")
[ "$c" = 403 ] && ok "symlink out of the folder 403" || bad "symlink out got $c"

# The panel in headless Chromium: the proxy list renders, and a click on a
# member switches the group (checked through the API).
chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$T/chrome" \
  --remote-debugging-port=0 --remote-debugging-address=127.0.0.1 about:blank >"$T/chrome.log" 2>&1 &
PIDS+=($!)
PYTHONPATH="$LIB" /usr/bin/python3 - "$API" "$T" <<'PY' || fail=1
import base64, json, os, re, sys, time, urllib.request
from ws_client import WsClient
api, tmp = int(sys.argv[1]), sys.argv[2]
port = None
for _ in range(200):
    try:
        m = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", open(os.path.join(tmp, "chrome.log")).read())
    except OSError:
        m = None
    if m:
        port = int(m.group(1)); break
    time.sleep(0.1)
if not port:
    print("FAIL chromium did not start"); sys.exit(1)
targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
page = next(t for t in targets if t["type"] == "page")
path = page["webSocketDebuggerUrl"].split("%d" % port, 1)[1]
ws = WsClient(port, path, timeout=10)
seq = [0]
def cdp(method, **params):
    seq[0] += 1
    ws.send(1, json.dumps({"id": seq[0], "method": method, "params": params}).encode())
    while True:
        op, p = ws.recv()
        if op != 1: continue
        d = json.loads(p)
        if d.get("id") == seq[0]:
            return d.get("result", {})
def js(expr):
    return cdp("Runtime.evaluate", expression=expr, returnByValue=True).get("result", {}).get("value")
def wait_for(expr, secs=10):
    end = time.time() + secs
    while time.time() < end:
        if js(expr): return True
        time.sleep(0.1)
    return False
def api_now():
    return json.load(urllib.request.urlopen("http://127.0.0.1:%d/proxies/sel" % api))["now"]
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond
cdp("Page.enable")
cdp("Page.navigate", url="http://127.0.0.1:%d/ui/" % api)
check(wait_for("document.querySelector('#proxies tr[data-proxy=\"DIRECT\"]') !== null"), "panel lists the proxies")
check(wait_for("document.querySelector('[data-group=\"sel\"] .member.now') !== null"), "panel shows the group")
shot = cdp("Page.captureScreenshot", format="png").get("data", "")
open(os.path.join(tmp, "panel.png"), "wb").write(base64.b64decode(shot))
check(len(shot) > 1000, "screenshot taken")
check(api_now() == "DIRECT", "group starts on DIRECT")
js("document.querySelector('[data-group=\"sel\"] [data-member=\"REJECT\"]').click()")
end = time.time() + 5
while time.time() < end and api_now() != "REJECT":
    time.sleep(0.1)
check(api_now() == "REJECT", "a click on a member selects it (API shows REJECT)")
check(wait_for("document.querySelector('[data-group=\"sel\"] .member.now').dataset.member === 'REJECT'"),
      "panel marks the new member")
ws.close()
sys.exit(1 if failed else 0)
PY

# With a secret the module preview downloads the module, over https from a
# server the profile's ca-file trusts.
kill "$QPID"; wait "$QPID" 2>/dev/null
profile "api-secret = s3cret-token
ca-file = $T/tls/ca.pem"
start_quor
AUTH=(-H 'Authorization: Bearer s3cret-token' -H 'Content-Type: application/json')
MURL="https://tls.via.test:$WEBS/big.modules"
pv=$(curl -s -X POST "${AUTH[@]}" --data-binary "{\"url\":\"$MURL\",\"compactPreview\":true}" "$U/modules/preview")
printf '%s' "$pv" | /usr/bin/python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["sample"].endswith("\n") and len(d["sample"]) <= 8192 and d["size"] > 8192 and len(d["previewId"]) == 64
' && ok "module preview over https answers the compact form" || bad "module preview: ${pv:0:300}"
c=$(code -X POST -H 'Content-Type: application/json' --data-binary "{\"url\":\"$MURL\"}" "$U/modules/preview")
[ "$c" = 401 ] && ok "module preview without the Bearer 401" || bad "module preview without Bearer got $c"
r=$(curl -s -w ' %{http_code}' -X POST "${AUTH[@]}" --data-binary "{\"url\":\"http://127.0.0.1:$WEB/none.modules\"}" \
  "$U/modules/preview")
[ "$r" = '{"message":"Module download failed: HTTP 404"} 502' ] && ok "a missing module answers 502 with its status" \
  || bad "missing module: $r"

head -c 9000000 /dev/zero | tr '\0' '#' >"$T/www/huge.modules"
r=$(curl -s -w ' %{http_code}' -X POST "${AUTH[@]}" --data-binary "{\"url\":\"https://tls.via.test:$WEBS/huge.modules\"}" \
  "$U/modules/preview")
[ "$r" = '{"message":"Module exceeds the 8 MiB download limit"} 413' ] && ok "a module over the download limit 413" \
  || bad "module over the limit: ${r:0:200}"

# The certificate names tls.via.test only: the address is not accepted.
r=$(curl -s -w ' %{http_code}' -X POST "${AUTH[@]}" --data-binary "{\"url\":\"https://127.0.0.1:$WEBS/big.modules\"}" \
  "$U/modules/preview")
case "$r" in
  '{"message":"Module download failed: '*' 502') ok "a certificate for another name is refused: ${r:0:80}" ;;
  *) bad "certificate for another name: ${r:0:200}" ;;
esac

# Install from the preview, then enable it: its rules are in force.
id=$(printf '%s' "$pv" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["previewId"])')
c=$(code -X POST "${AUTH[@]}" --data-binary "{\"file\":\"big.modules\",\"source\":\"$MURL\",\"previewId\":\"$id\"}" \
  "$U/modules")
[ "$c" = 201 ] && [ -f "$T/modules/big.modules" ] && ok "module installed from the preview" || bad "install got $c"
c=$(code -X POST "${AUTH[@]}" --data-binary '{"file":"../evil.modules","content":"[Rule]\n"}' "$U/modules")
[ "$c" = 400 ] && [ ! -e "$T/evil.modules" ] && ok "install with a path refused" || bad "install with a path got $c"
m=$(curl -s "${AUTH[@]}" "$U/modules")
printf '%s' "$m" | /usr/bin/python3 -c '
import json, sys
d = json.load(sys.stdin)
a = d["available"]
assert len(a) == 1 and a[0]["file"] == "big.modules" and a[0]["name"] == "big" and a[0]["source"] == sys.argv[1], a
assert len(a[0]["revision"]) == 64 and d["enabled"] == [] and d["active"] == []
' "$MURL" && ok "module list shows the download with its source" || bad "module list: ${m:0:300}"
c=$(code -X PUT "${AUTH[@]}" --data-binary '{"previous":["x.modules"],"enabled":["big.modules"]}' "$U/modules")
[ "$c" = 409 ] && ok "a stale module order 409" || bad "stale order got $c"
m=$(curl -s -X PUT "${AUTH[@]}" --data-binary '{"previous":[],"enabled":["big.modules"]}' "$U/modules")
rules=$(curl -s "${AUTH[@]}" "$U/rules")
case "$m" in
  *'"enabled":["big.modules"],"active":["big.modules"]'*)
    echo "$rules" | grep -q '"payload":"host400.module.test"' && ok "enabling the module puts its rules in force" \
      || bad "rules after enabling: ${rules:0:200}" ;;
  *) bad "enable answer: ${m:0:300}" ;;
esac
grep -qx 'big.modules' "$T/quor.conf.module-list" && ok "the enabled order is saved beside the profile" \
  || bad "module list file: $(cat "$T/quor.conf.module-list" 2>&1)"

[ "$fail" = 0 ] || { echo "--- quor output"; tail -40 "$T/quor.out"; }
exit $fail
