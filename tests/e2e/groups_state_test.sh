#!/usr/bin/env bash
# Groups and rule sets across restarts, on loopback: a select group takes its
# saved choice from state/state.json and reports a member that is gone; a
# module rule naming an unknown or skipped group ends start-up, and so does
# a rule of the profile itself naming a missing policy; a subnet group
# without a known network uses its default; udp-outbound = REJECT falls back
# to the rules; a RULE-SET from a local web server downloads, caches and
# matches, is downloaded once for two rules of one URL, loads from the cache
# with the server down, and an empty or oversized answer never becomes a
# cache file; an https RULE-SET behind nginx with a test CA downloads only
# when ca-file trusts that CA.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools danted microsocks nginx dnsmasq dig curl openssl
PY=/usr/bin/python3

web_start 1
dns_start
dante_start
MICRO=$(freeport)
microsocks -i 127.0.0.1 -p "$MICRO" >/dev/null 2>&1 &
PIDS+=($!)
waitport "$MICRO" || { echo "FAIL microsocks did not start"; exit 1; }
PROXIES="a = socks5, 127.0.0.1, $DANTE
b = socks5, 127.0.0.1, $MICRO"
dante_conns() { grep -c "connect" "$T/sockd.log" 2>/dev/null || echo 0; }
via_ok() { curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://$1:$WEB/big.bin"; }

# Saved selection: b is used, dante sees nothing.
mkdir -p "$QUOR_DATA_DIR/state"
ID=$(printf %s "$T/quor.conf" | sha256sum | cut -c1-8)
printf '{"version":1,"cacheId":"%s","select":{"sel":"b"}}' "$ID" >"$QUOR_DATA_DIR/state/state.json"
FINAL=sel quor_start "$PROXIES" "[Proxy Group]
sel = select, a, b"
before=$(dante_conns)
if log_has "[Proxy Group] 'sel' restored selection 'b'" && via_ok 127.0.0.1 && [ "$(dante_conns)" = "$before" ]; then
  ok "select group restores its saved choice from state.json"
else
  bad "select group restore"; tail -20 "$T/quor.out"
fi
quor_stop
FINAL=sel quor_start "$PROXIES" "[Proxy Group]
sel = select, a"
if log_has "[Proxy Group] 'sel' saved selection 'b' is no longer in member list, keeping default 'a'" &&
  via_ok 127.0.0.1 && [ "$(dante_conns)" != "$before" ]; then
  ok "a removed member gives the message and the default carries traffic"
else
  bad "removed saved member"; tail -20 "$T/quor.out"
fi
quor_stop

# Subnet default and udp-outbound = REJECT.
FINAL=net quor_start "$PROXIES" "[Proxy Group]
net = subnet, TYPE:WIFI = b, default = a

[General]
udp-outbound = REJECT"
log_has "[Proxy Group] 'net' ready, 1 network branches, current 'a'" && ok "subnet group starts on its default" ||
  bad "subnet ready line"
before=$(dante_conns)
via_ok 127.0.0.1 && [ "$(dante_conns)" != "$before" ] && ok "subnet default carries traffic" || bad "subnet traffic"
log_has "udp-outbound 'REJECT' not found or does not support UDP; UDP falls back to [Rule] routing" &&
  ok "udp-outbound REJECT falls back to the rules" || bad "udp-outbound REJECT warning"
quor_stop

# refused_start RULES TEXT LABEL: start-up with the given [Rule] lines ends
# with code 1 and TEXT, before routing is ready. "Sk" is skipped ("Select"
# is no group type).
refused_start() {
  cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$(freeport)
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Proxy]
$PROXIES

[Proxy Group]
Sk = Select, a

[Rule]
$1
CONF
  timeout 20 "$CLI" -c "$T/quor.conf" >"$T/bad.out" 2>&1
  local rc=$?
  if [ $rc = 1 ] && grep -qF "$2" "$T/bad.out" && ! grep -qF "routing ready" "$T/bad.out"; then
    ok "$3"
  else
    bad "$3: rc=$rc"; tail -5 "$T/bad.out"
  fi
}

# A module rule naming an unknown group, then one naming a skipped group.
mkdir -p "$T/modules"
echo "bad.modules" >"$T/quor.conf.module-list"
for policy in Nope Sk; do
  printf '[Rule]\nDOMAIN,x.test,%s\n' "$policy" >"$T/modules/bad.modules"
  refused_start "FINAL,DIRECT" "$T/modules/bad.modules:2 [Rule] unknown or invalid policy: $policy" \
    "module rule naming '$policy' ends start-up"
done
rm -f "$T/quor.conf.module-list"

# The profile's own rules (line 16): FINAL naming a missing policy, a DOMAIN
# rule naming a missing group.
for rule in "FINAL,Proxy" "DOMAIN,x.test,NoGroup"; do
  refused_start "DOMAIN,ok.test,DIRECT
$rule
FINAL,DIRECT" "$T/quor.conf:16 [Rule] unknown or invalid policy: ${rule##*,}" "profile rule $rule ends start-up at its line"
done

# Rule sets from a separate web server that the test can stop.
mkdir -p "$T/rs"
echo "DOMAIN-SUFFIX,ads.via.test" >"$T/rs/ads.list"
: >"$T/rs/empty.list"
truncate -s 65M "$T/rs/huge.list"
RS=$(freeport)
$PY -m http.server "$RS" --bind 127.0.0.1 --directory "$T/rs" >/dev/null 2>&1 &
RSPID=$!
PIDS+=($RSPID)
waitport "$RS" || { echo "FAIL rule-set server did not start"; exit 1; }
RULESETS="[Rule]
RULE-SET,http://127.0.0.1:$RS/ads.list,REJECT
RULE-SET,http://127.0.0.1:$RS/empty.list,REJECT
RULE-SET,http://127.0.0.1:$RS/huge.list,REJECT"
FINAL=DIRECT quor_start "$PROXIES" "$RULESETS"
if log_has "[ruleset] 3 rule set(s) ready (0 cached, 1 downloaded, 2 failed)" ||
  { sleep 5; grep -qF "(0 cached, 1 downloaded, 2 failed)" "$T/quor.out"; }; then
  ok "one rule set downloaded, the empty and the oversized ones failed"
else
  bad "rule-set summary"; grep -F "[ruleset]" "$T/quor.out" | tail -5
fi
log_has "download gave no usable rule set (0 bytes" && ok "empty answer logged" || bad "empty answer not logged"
log_has "download failed: Response body too large" && ok "oversized answer logged" || bad "oversized answer not logged"
n=$(ls "$QUOR_DATA_DIR/rulesets/" | grep -c '\.list$')
[ "$n" = 1 ] && ok "only the good set became a cache file" || bad "cache files: $(ls "$QUOR_DATA_DIR/rulesets/")"
! via_ok ads.via.test && via_ok ok.via.test && ok "the downloaded set matches" || bad "downloaded set does not match"
quor_stop

# Two rules naming one URL on a first start: one download, and both rules
# have the set (the first only matches the web server's port, the second
# sends the rule-set server's port direct past FINAL,REJECT).
echo "DOMAIN-SUFFIX,dup.via.test" >"$T/rs/dup.list"
FINAL=REJECT quor_start "$PROXIES" "[Rule]
AND,((RULE-SET,http://127.0.0.1:$RS/dup.list),(DEST-PORT,$WEB)),REJECT
RULE-SET,http://127.0.0.1:$RS/dup.list,DIRECT"
if log_has "[ruleset] 1 rule set(s) ready (0 cached, 1 downloaded, 0 failed)" ||
  { sleep 5; grep -qF "[ruleset] 1 rule set(s) ready (0 cached, 1 downloaded, 0 failed)" "$T/quor.out"; }; then
  ok "two rules with one URL share one download"
else
  bad "shared rule-set download"; grep -F "[ruleset]" "$T/quor.out" | tail -5
fi
if ! via_ok dup.via.test &&
  curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://dup.via.test:$RS/dup.list"; then
  ok "both rules naming the URL match with its set"
else
  bad "a rule naming the shared URL has no set"
fi
quor_stop
kill "$RSPID"; wait "$RSPID" 2>/dev/null
FINAL=DIRECT quor_start "$PROXIES" "$RULESETS"
log_has "(1 cached, 0 downloaded, 2 failed)" && ok "restart with the server down loads the cache" ||
  { bad "cache not loaded"; grep -F "[ruleset]" "$T/quor.out" | tail -5; }
! via_ok ads.via.test && via_ok ok.via.test && ok "the cached set matches" || bad "cached set does not match"
quor_stop

# https: nginx with TLS serves the folder under a name the test CA signed.
tls_certs
echo "DOMAIN-SUFFIX,tlsads.via.test" >"$T/rs/tls.list"
chmod 755 "$T/rs"
chmod 644 "$T/rs/tls.list"
HTTPS=$(freeport)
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
    listen 127.0.0.1:$HTTPS ssl;
    ssl_certificate $T/tls/server.pem; ssl_certificate_key $T/tls/server.key;
    root $T/rs;
  }
}
CONF
nginx -p "$T/front" -c "$T/front/nginx.conf" >"$T/front.out" 2>&1 &
PIDS+=($!)
waitport "$HTTPS" || { echo "FAIL TLS rule-set server did not start"; cat "$T/front/error.log"; exit 1; }
TLSRULES="[Rule]
RULE-SET,https://tls.via.test:$HTTPS/tls.list,REJECT"
FINAL=DIRECT quor_start "$PROXIES" "$TLSRULES"
if log_has "(0 cached, 0 downloaded, 1 failed)" && log_has "'tls' download failed" &&
  [ ! -e "$QUOR_DATA_DIR/rulesets/tls.list" ]; then
  ok "without the test CA the https rule set is not trusted"
else
  bad "https rule set without the CA"; grep -F "[ruleset]" "$T/quor.out" | tail -5
fi
quor_stop
GENERAL="ca-file = $T/tls/ca.pem" FINAL=DIRECT quor_start "$PROXIES" "$TLSRULES"
if log_has "[ruleset] 1 rule set(s) ready (0 cached, 1 downloaded, 0 failed)" &&
  cmp -s "$T/rs/tls.list" "$QUOR_DATA_DIR/rulesets/tls.list"; then
  ok "with ca-file the https rule set downloads and is cached"
else
  bad "https rule-set download"; grep -F "[ruleset]" "$T/quor.out" | tail -5
fi
! via_ok tlsads.via.test && via_ok ok.via.test && ok "the https rule set matches" || bad "https set does not match"
quor_stop

exit $fail
