#!/usr/bin/env bash
# Servers that answer as an attacker who controls them would
# (tests/fixtures/hostile): a DoH answer that never ends, a WebSocket ping
# flood that never reads, junk Shadowsocks chunks, a VLESS header of version
# 7, a CONNECT proxy answering 100, an AnyTLS server sending a web page and
# one flooding heartbeats without reading, a rule set of random bytes and one
# of 18 MB, a 100 MB subscription and a 60 MB chunked MITM body with a body
# rewrite bound. For each case: the line that
# says what went wrong is in the log at the default level, DIRECT fetches
# through the same listener meanwhile are never held for a second, and
# quor's peak memory stays within a bound of its resident size before it.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/hostile_probe.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
need_tools openssl curl python3

tls_certs
python3 -u "$FIX/hostile_server.py" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --skip web >"$T/ports" \
  2>"$T/fixture.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/ports" && break; sleep 0.1; done
# The DIRECT target runs in a process of its own: the Python lock of the
# process that sends 100 MB would slow it, not quor.
python3 -u "$FIX/hostile_server.py" --only web >"$T/web.port" 2>"$T/web.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/ports" && grep -q '^ready' "$T/web.port" && break; sleep 0.1; done
grep -q '^ready' "$T/ports" && grep -q '^ready' "$T/web.port" ||
  { echo "FAIL fixture did not start"; cat "$T/fixture.err" "$T/web.err"; exit 1; }
port() { awk -v c="$1" '$1 == c { print $2 }' "$T/ports" "$T/web.port" | tail -1; }
MITM_SHA=$(port mitm-chunked-sha256)
MIX=$(freeport); API=$(freeport)
UUID=0b3c2d1e-4f5a-4b6c-8d7e-9f0a1b2c3d4e

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
dns-server = http://127.0.0.1:$(port doh-huge)/dns-query
proxy-test-url = http://127.0.0.1:$(port web)/
internet-test-url = http://127.0.0.1:$(port web)/
ca-file = $T/tls/ca.pem

[Host]
tls.via.test = 127.0.0.1

[Proxy]
junk-ss = ss, 127.0.0.1, $(port ss-junk), cipher=aes-128-gcm, password=right-pw
bad-vless = vless, 127.0.0.1, $(port vless-version), uuid=$UUID, tls=false
flood-ws = ss, 127.0.0.1, $(port ws-ping-flood), cipher=aes-128-gcm, password=pw, network=ws, ws-path=/ws
p100 = http, 127.0.0.1, $(port http-proxy-100)
junk-anytls = anytls, 127.0.0.1, $(port anytls-junk), password=any-pw, sni=tls.via.test
beat-anytls = anytls, 127.0.0.1, $(port anytls-heartbeat-flood), password=any-pw, sni=tls.via.test

[Proxy Group]
subs = select, external=http://127.0.0.1:$(port sub-huge)/sub

[MITM]
hostname = tls.via.test:$(port mitm-chunked)

[Body Rewrite]
http-response /big\.bin never-in-random-bytes-zq x

[Rule]
DOMAIN,ss.test,junk-ss
DOMAIN,vless.test,bad-vless
DOMAIN,flood.test,flood-ws
DOMAIN,p100.test,p100
DOMAIN,anytls.test,junk-anytls
DOMAIN,beat.test,beat-anytls
RULE-SET,http://127.0.0.1:$(port ruleset-junk)/junk.list,REJECT
RULE-SET,http://127.0.0.1:$(port ruleset-large)/large.list,REJECT
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
waitport "$MIX" && waitport "$API" || { echo "FAIL quor did not listen"; exit 1; }
PROBE_WEB=$(port web)

api() { curl -s --max-time 10 -X "$1" "http://127.0.0.1:$API$2"; }
# The name the control plane gives the rule set whose URL holds $1.
rule_set() {
  api GET /providers/rules | python3 -c '
import json, sys
for name, p in json.load(sys.stdin)["providers"].items():
    if sys.argv[1] in p["quorUrl"]:
        print(name)' "$1"
}

# Start-up met the oversized subscription and the junk rule set.
RSS0=$(kb VmRSS)
grown=$(( ($(kb VmHWM) - RSS0) / 1024 ))
[ "$grown" -lt "$GROWTH_MAX" ] && ok "start-up: peak memory $grown MB above the resident size" ||
  bad "start-up: peak memory $grown MB above the resident size"
for line in "[subscription] fetch 'http://127.0.0.1:$(port sub-huge)' failed: the body is over the 8388608 byte limit" \
  "download gave no usable rule set: the body is not text" "(0 cached, 1 downloaded, 1 failed)"; do
  wait_log "$line" 5 && ok "start-up: $line" || bad "start-up: no line '$line'"
done

# Drivers: each makes quor meet one hostile server.
# Port 8080: plain HTTP on port 80 would be taken over by MITM, which dials
# and answers on its own.
fetch_via() { curl -s --max-time 20 -x "socks5h://127.0.0.1:$MIX" -o /dev/null "http://$1:8080/"; }
drive_doh() {
  for i in $(seq 10); do fetch_via "n$i.doh.test" & done
  wait
}
drive_flood() { fetch_via flood.test; }
drive_ss() { fetch_via ss.test; }
drive_vless() { fetch_via vless.test; }
drive_p100() { fetch_via p100.test; }
drive_anytls() { fetch_via anytls.test; }
drive_anytls_beat() { fetch_via beat.test; }
drive_rules_junk() { api PUT "/providers/rules/$JUNK"; }
drive_subs() { api PUT /providers/proxies/subs; }
drive_mitm() {
  curl -s --max-time 120 --http1.1 --proxy "http://127.0.0.1:$MIX" --cacert "$QUOR_DATA_DIR/state/mitm/ca.crt" \
    -o "$T/mitm.body" "https://tls.via.test:$(port mitm-chunked)/big.bin"
}
drive_rules_large() {
  local name
  name=$(rule_set large.list)
  api PUT "/providers/rules/$name"
  for _ in $(seq 600); do
    api GET "/providers/rules/$name" | grep -q '"ruleCount":650000' && echo "650000 rules in force" && return
    sleep 0.1
  done
}

run_case doh-huge drive_doh "answered with more than 65535 bytes, which no DNS message can be; the URL failed"
# Cut off as a flood, or as a server that does not read our pongs.
run_case ws-ping-flood drive_flood "[ws] the server sent"
run_case ss-junk drive_ss "[ss] 'junk-ss' authentication failed: wrong password or cipher?"
run_case vless-version drive_vless "[vless] 'bad-vless' server answered with version 7 instead of 0"
run_case http-proxy-100 drive_p100 "dial failed via p100: Proto (unexpected proxy response status 100)"
run_case anytls-junk drive_anytls "[anytls] the server sent a frame of unknown command 72"
run_case anytls-heartbeat-flood drive_anytls_beat "[anytls] the server sent 256 heartbeats without reading our answers"
JUNK=$(rule_set junk.list)
run_case ruleset-junk drive_rules_junk "[ruleset] '$JUNK' download gave no usable rule set: the body is not text"
run_case sub-huge drive_subs "[subscription] 'subs' update failed: Response body too large"
run_case mitm-chunked drive_mitm "decrypting"
[ "$(sha256sum "$T/mitm.body" 2>/dev/null | cut -d' ' -f1)" = "$MITM_SHA" ] &&
  ok "mitm-chunked: the 60 MB chunked body arrived whole" ||
  bad "mitm-chunked: got $(stat -c %s "$T/mitm.body" 2>/dev/null) bytes, not the origin's 62914560"
# Its index is large by right: only the loop is checked.
GROWTH=no run_case ruleset-large drive_rules_large "650000 rules in force"

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
