#!/usr/bin/env bash
# Scripts on decrypted exchanges, end to end: nginx over TLS (its CA given as
# ca-file) decrypted for one host; curl through the HTTP listener sees a
# header added by an http-response script, a body rewritten by a
# requires-body script and a request header set by an http-request script; a
# requires-body request script answers with the posted body; an abort closes
# the exchange; a
# script that never ends is stopped by its one-second timeout, the response
# passes unchanged about a second later with the failure line, and the next
# request's script still runs.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/tls_site.sh"
need_tools openssl nginx dnsmasq dig curl

dns_start
tls_certs
tls_site_pages
echo "page S" >"$T/www/spin.txt"
tls_site_start '    location = /echo.txt { default_type text/plain; return 200 "got=$http_x_from_script\n"; }'

cat >"$T/addhdr.js" <<'JS'
var h = $response.headers;
h['X-Script'] = 'yes';
$done({headers: h});
JS
cat >"$T/upper.js" <<'JS'
$done({body: $response.body.toUpperCase() + 'scripted\n'});
JS
cat >"$T/reqhdr.js" <<'JS'
var h = $request.headers;
h['X-From-Script'] = 'set-by-script';
$done({headers: h});
JS
echo 'while (true) {}' >"$T/spin.js"
cat >"$T/reqbody.js" <<'JS'
$done({response: {status: 200, headers: {'Content-Type': 'text/plain'}, body: 'saw ' + $request.body}});
JS
echo '$done({abort: true});' >"$T/abort.js"

ORIGIN="https://tls.via.test:$NGS"
mitm_quor_start "$NGS" "[Script]
addhdr = type=http-response, pattern=^https://tls\\.via\\.test:$NGS/a\\.txt, script-path=addhdr.js
upper = type=http-response, pattern=/b\\.txt\$, requires-body=true, script-path=upper.js
reqhdr = type=http-request, pattern=/echo\\.txt\$, script-path=reqhdr.js
spin = type=http-response, pattern=/spin\\.txt\$, timeout=1, script-path=spin.js
reqbody = type=http-request, pattern=/post\$, requires-body=true, script-path=reqbody.js
abort = type=http-response, pattern=/gone\\.txt\$, script-path=abort.js"
log_has "[Script] 6 script(s)" && ok "six http scripts loaded" || bad "scripts not loaded"
for _ in $(seq 50); do [ -s "$MCA" ] && break; sleep 0.1; done
pcurl() { curl -s --max-time 20 --cacert "$MCA" --proxy "http://127.0.0.1:$HTTPP" "$@"; }

HEAD=$(pcurl -D - -o "$T/a.out" "$ORIGIN/a.txt")
echo "$HEAD" | grep -qi "^x-script: yes" && [ "$(cat "$T/a.out")" = "page A" ] &&
  ok "http-response script adds a header over decrypted HTTPS" || bad "no script header: $HEAD"
log_has "GET $ORIGIN/a.txt -> DIRECT 200" && log_has "Script addhdr (" && ok "request line notes the script run" ||
  bad "no script note in the request line"

GOT=$(pcurl "$ORIGIN/b.txt")
[ "$GOT" = "$(printf 'PAGE B\nscripted')" ] && ok "requires-body script rewrites the body" || bad "body: '$GOT'"

GOT=$(pcurl "$ORIGIN/echo.txt")
[ "$GOT" = "got=set-by-script" ] && ok "http-request script sets a request header nginx sees" || bad "echo: '$GOT'"

GOT=$(pcurl --data-binary 'form=1&x=2' "$ORIGIN/post")
[ "$GOT" = "saw form=1&x=2" ] && ok "requires-body request script reads the body and answers locally" ||
  bad "request body script: '$GOT'"
pcurl -o /dev/null "$ORIGIN/a.txt" "$ORIGIN/gone.txt"
RC=$?
[ "$RC" -ne 0 ] && log_has "GET $ORIGIN/gone.txt" && ok "a script's abort closes the exchange (curl $RC)" ||
  bad "abort: curl $RC"

T0=$(date +%s%N)
GOT=$(pcurl "$ORIGIN/spin.txt")
MS=$((($(date +%s%N) - T0) / 1000000))
[ "$GOT" = "page S" ] && [ "$MS" -ge 900 ] && [ "$MS" -lt 5000 ] &&
  ok "endless script: unmodified response after ${MS} ms" || bad "endless script: '$GOT' after ${MS} ms"
log_has "[Script] spin failed: timeout" && ok "timeout failure line logged" || bad "no failure line"
HEAD=$(pcurl -D - -o /dev/null "$ORIGIN/a.txt")
echo "$HEAD" | grep -qi "^x-script: yes" && ok "the next request's script still runs" || bad "script dead after timeout"
exit $fail
