#!/usr/bin/env bash
# DNS over HTTPS end to end: nginx with TLS (a test CA trusted through
# ca-file) in front of the DoH fixture, which asks dnsmasq. quor resolves
# through it for proxied connections and forwards dig @dns-listen there; with the DoH
# server down the failure is reported and no name goes to the system
# resolver unless the server list names "system"; a via= group and
# follow-outbound mode carry their DoH connections through a SOCKS5 proxy.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
need_tools dig dnsmasq nginx openssl curl danted

DNSQ=$(freeport); DOH=$(freeport); TLS=$(freeport); MIX=$(freeport); DNSL=$(freeport)
web_start 1
dante_start

# A test CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=quor-test-ca \
  -keyout "$T/ca.key" -out "$T/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$T/srv.key" -out "$T/srv.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$T/ext.cnf"
openssl x509 -req -in "$T/srv.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext.cnf" -out "$T/srv.pem" >/dev/null 2>&1

dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
  --bind-interfaces --local=/doh.test/ --address=/www.doh.test/127.0.0.1 --address=/via.doh.test/127.0.0.1 \
  --txt-record=txt.doh.test,hello >"$T/dnsmasq.log" 2>&1 &
PIDS+=($!)
/usr/bin/python3 "$SRC/tests/fixtures/doh/doh_server.py" --port "$DOH" --upstream "$DNSQ" --log "$T/doh.log" \
  >"$T/doh.out" 2>&1 &
DOH_PID=$!
PIDS+=($DOH_PID)
mkdir -p "$T/front/tmp"
cat >"$T/front/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $T/front/nginx.pid; error_log $T/front/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $T/front/tmp/body; proxy_temp_path $T/front/tmp/proxy;
  fastcgi_temp_path $T/front/tmp/fcgi; uwsgi_temp_path $T/front/tmp/uwsgi; scgi_temp_path $T/front/tmp/scgi;
  server {
    listen 127.0.0.1:$TLS ssl;
    ssl_certificate $T/srv.pem; ssl_certificate_key $T/srv.key;
    location / { proxy_pass http://127.0.0.1:$DOH; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
nginx -p "$T/front" -c "$T/front/nginx.conf" >"$T/front.out" 2>&1 &
PIDS+=($!)
# Every peer answers before quor is asked anything: nothing here may hang on
# how fast the machine starts them (a loaded sanitized run is slow).
for _ in $(seq 300); do
  [ "$(dig +time=1 +tries=1 +short @127.0.0.1 -p "$DNSQ" www.doh.test A)" = 127.0.0.1 ] && break
  sleep 0.1
done
[ "$(dig +time=1 +tries=1 +short @127.0.0.1 -p "$DNSQ" www.doh.test A)" = 127.0.0.1 ] ||
  { echo "FAIL dnsmasq does not answer"; cat "$T/dnsmasq.log"; exit 1; }
waitport "$DOH" 60 && waitport "$TLS" 60 || { echo "FAIL peers did not start"; cat "$T/front/error.log"; exit 1; }

URL="https://127.0.0.1:$TLS/dns-query"
CAFILE="ca-file = $T/ca.pem"
profile() {  # $1: dns-server list; $2: more [General] lines; $3: more sections; $4: rules before FINAL
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = $1
dns-listen = 127.0.0.1:$DNSL
$CAFILE
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
${2:-}

[Divert]
hijack-dns = false

[Proxy]
socks = socks5, 127.0.0.1, $DANTE
${3:-}

[Rule]
${4:-}
FINAL,DIRECT
CONF
}
QPID=""
start() {
  "$CLI" -c "$T/quor.conf" >"$T/quor.log" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  for _ in $(seq 600); do
    grep -q "event loop running" "$T/quor.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL quor did not start"; cat "$T/quor.log"; exit 1
}
stop() { kill -TERM "$QPID" 2>/dev/null; wait "$QPID" 2>/dev/null; QPID=""; }
# The bounds are generous: quor answers at once, a failure included, so only
# a broken quor waits them out.
ask() { dig +time=20 +tries=1 @127.0.0.1 -p "$DNSL" "$@"; }
fetch() { curl -s --max-time 60 -x "socks5h://127.0.0.1:$MIX" -o /dev/null -w '%{http_code}' "$1"; }
# Connections dante carried to the TLS front so far, counted as they open
# (the line of a close may come late).
via_dante() { grep -c "tcp/connect \[:.*127\.0\.0\.1\.$TLS\b" "$T/sockd.log" 2>/dev/null; }

profile "$URL"
start
grep -q "DoH upstream: $URL" "$T/quor.log" && ok "the https DoH upstream is in use" \
  || bad "DoH upstream not taken: $(grep -i doh "$T/quor.log" | head -3)"
[ "$(fetch "http://www.doh.test:$WEB/big.bin")" = "200" ] && ok "socks5h fetch of a name only dnsmasq knows" \
  || bad "fetch through DoH resolution failed: $(grep -E 'dns|doh' "$T/quor.log" | tail -5)"
grep -q "POST /dns-query application/dns-message 0 1" "$T/doh.log" && ok "the name went over DoH (id 0, A)" \
  || bad "no DoH request seen"
[ "$(ask +short www.doh.test A)" = "127.0.0.1" ] && ok "dig A through dns-listen" || bad "dig A: $(ask www.doh.test A)"
ask nothing.doh.test A | grep -q "status: NXDOMAIN" && ok "NXDOMAIN comes through" || bad "NXDOMAIN lost"
[ "$(ask +short txt.doh.test TXT)" = '"hello"' ] && grep -q "POST /dns-query application/dns-message 0 16" "$T/doh.log" \
  && ok "dig TXT is forwarded over DoH" || bad "dig TXT: $(ask txt.doh.test TXT)"
[ "$(via_dante)" = "0" ] && ok "direct DoH does not use the proxy" || bad "DoH went through dante"

# The DoH server goes down: failures are reported, nothing reaches the system
# resolver ("localhost" is in /etc/hosts, so a leak would answer it).
kill "$DOH_PID"; wait "$DOH_PID" 2>/dev/null
ask www2.doh.test A | grep -q "status: SERVFAIL" && ok "dig gets SERVFAIL with DoH down" \
  || bad "dig with DoH down: $(ask www2.doh.test A)"
[ "$(fetch "http://localhost:$WEB/big.bin")" = "000" ] && ok "no fall back to the system resolver" \
  || bad "localhost was resolved without DoH"
grep -q "\[doh\] localhost returned HTTP 502" "$T/quor.log" && ok "the DoH failure is logged" \
  || bad "no DoH failure line: $(grep -i 'doh\|dns' "$T/quor.log" | tail -5)"
stop

# With "system" listed the profile allows the fall back.
profile "$URL, system"
start
[ "$(fetch "http://localhost:$WEB/big.bin")" = "200" ] && ok "\"system\" in the list allows the fall back" \
  || bad "system fall back did not happen: $(grep -E 'dns|doh' "$T/quor.log" | tail -5)"
stop

/usr/bin/python3 "$SRC/tests/fixtures/doh/doh_server.py" --port "$DOH" --upstream "$DNSQ" --log "$T/doh.log" \
  >"$T/doh.out" 2>&1 &
PIDS+=($!)
waitport "$DOH" 60 || { echo "FAIL the DoH fixture did not restart"; exit 1; }

# Without the test CA the server's certificate is not trusted.
CAFILE=""
profile "$URL"
start
[ "$(fetch "http://www.doh.test:$WEB/big.bin")" = "000" ] && ok "an untrusted DoH server is not used" \
  || bad "DoH over an untrusted certificate answered"
CAFILE="ca-file = $T/ca.pem"
stop

# A [DNS Server] group with via= reaches its DoH server through the proxy;
# the default set still connects directly.
profile "$URL" "" "[DNS Server]
proxied = $URL?g=via, via=socks

[DNS Rule]
DOMAIN-SUFFIX,via.doh.test,proxied"
start
grep -q "\[DNS Server\] 'proxied': DoH / tcp:// queries go via 'socks'" "$T/quor.log" && ok "via= dialer made" \
  || bad "no via= line"
[ "$(fetch "http://www.via.doh.test:$WEB/big.bin")" = "200" ] && ok "a via= group resolves over DoH" \
  || bad "via= group lookup failed: $(grep -E 'dns|doh' "$T/quor.log" | tail -5)"
grep -q "POST /dns-query?g=via application/dns-message 0 1" "$T/doh.log" && [ "$(via_dante)" -ge 1 ] \
  && ok "its DoH went through the SOCKS5 proxy" || bad "via= DoH did not go through dante"
stop

# Follow-outbound mode: DoH connections go where [Rule] sends them.
before=$(via_dante)
profile "$URL" "encrypted-dns-follow-outbound-mode = true" "" "DEST-PORT,$TLS,socks"
start
grep -q "encrypted-dns-follow-outbound-mode: DoH connections follow \[Rule\]" "$T/quor.log" \
  && ok "follow-outbound mode on" || bad "no follow-outbound line"
[ "$(fetch "http://www.doh.test:$WEB/big.bin")" = "200" ] && ok "lookups work in follow-outbound mode" \
  || bad "follow-outbound lookup failed: $(grep -E 'dns|doh' "$T/quor.log" | tail -5)"
[ "$(via_dante)" -gt "$before" ] && ok "DoH followed the rule to the SOCKS5 proxy" || bad "DoH did not follow [Rule]"
stop
exit $fail
