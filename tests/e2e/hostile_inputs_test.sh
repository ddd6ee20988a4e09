#!/usr/bin/env bash
# Hostile clients and careless local users (tests/fixtures/hostile/
# hostile_client.py) against one running quor: its listeners, its control
# API and control channel, its MITM, and the profiles, modules and
# subscriptions it loads. For each case: quor stays up, the line that says
# what it refused is in the log at the default level, DIRECT fetches through
# the mixed listener meanwhile are never held, and quor's peak memory stays
# within a bound of its resident size before the case.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/hostile_probe.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
need_tools curl python3
hc() { python3 -u "$FIX/hostile_client.py" "$@"; }

python3 -u "$FIX/hostile_server.py" --only web >"$T/web.port" 2>"$T/web.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/web.port" && break; sleep 0.1; done
grep -q '^ready' "$T/web.port" || { echo "FAIL fixture did not start"; cat "$T/web.err"; exit 1; }
PROBE_WEB=$(awk '$1 == "web" { print $2 }' "$T/web.port")
MIX=$(freeport); HTTP=$(freeport); API=$(freeport)
mkdir -p "$T/run"
CTL="$T/run/quor/ctl.sock"
SUBWEB=$(freeport)  # the subscription panel; it starts with its cases, so start-up finds none

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
http-listen = 127.0.0.1:$HTTP
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:$PROBE_WEB/
internet-test-url = http://127.0.0.1:$PROBE_WEB/

[Proxy Group]
hostile-subs = select, external=http://127.0.0.1:$SUBWEB/sub.txt

[Rule]
FINAL,DIRECT

[MITM]
hostname = tls.via.test

[URL Rewrite]
^https://tls\.via\.test/flood _ reject-img

[Map Local]
^http://map\.test/big data-type=text data=$(head -c 262144 /dev/zero | tr '\0' x)
CONF
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
waitport "$MIX" && waitport "$API" || { echo "FAIL quor did not listen"; exit 1; }

# Drivers: each plays one hostile client or local user.

# Listener heads, MITM pipelining and MITM first bytes.
drive_heads_http() { hc endless-heads "$HTTP" 8 20; }
drive_heads_mixed() { hc endless-heads "$MIX" 8 20; }
# Port 80 is taken over (the profile has a rewrite); each answer is 256 KiB.
drive_pipelined() { hc pipelined-unread "$HTTP" map.test:80 /big 2000 5; }
drive_mitm_junk() { hc mitm-first-bytes "$HTTP" tls.via.test:443 junk 4; }
drive_mitm_silent() { hc mitm-first-bytes "$HTTP" tls.via.test:443 nothing 4; }

# MITM over HTTP/2 to clients that never read, and hellos that never end.
# Streams answered locally (a GIF), with the client's initial window at the
# default and at 0, so that no answer's DATA can leave.
drive_mitm_h2_unread() {
  hc mitm-h2-unread "$HTTP" tls.via.test:443 /flood 65535 120 &
  hc mitm-h2-unread "$HTTP" tls.via.test:443 /flood 0 120
  wait
}
# The first 100 bytes of a ClientHello; a whole one and no more of the handshake.
drive_mitm_split() {
  hc mitm-first-bytes "$HTTP" tls.via.test:443 split 2 &
  hc mitm-first-bytes "$HTTP" tls.via.test:443 stall 2
  wait
}

# The table: run_case NAME DRIVER LINE.

# Listener heads, MITM pipelining and MITM first bytes.
run_case endless-head-http drive_heads_http "http inbound 'http-in': more than 8192 bytes without a complete request from"
run_case endless-head-mixed drive_heads_mixed \
  "mixed inbound 'mixed-in': more than 8192 bytes without a complete request from"
run_case mitm-pipelined-unread drive_pipelined "pipelined requests, read nothing"
grep -qF "[MITM] GET http://map.test/big -> (local) 200" "$T/quor.out" &&
  ok "mitm-pipelined-unread: the first requests were answered locally" || bad "mitm-pipelined-unread: no local answer"
run_case mitm-connect-junk drive_mitm_junk \
  "[mitm] http-in tls.via.test:443: the client sent 300 bytes that are no TLS ClientHello, closed"
run_case mitm-connect-silent drive_mitm_silent \
  "[mitm] http-in tls.via.test:443: no TLS ClientHello within 10000 ms of the proxy request, closed"

# MITM over HTTP/2 to clients that never read, and hellos that never end.
run_case mitm-h2-unread drive_mitm_h2_unread "[MITM] GET https://tls.via.test/flood -> (local) 200"
[ "$(grep -c "then quor stopped taking them" "$T/mitm-h2-unread.drive")" = 2 ] &&
  ok "mitm-h2-unread: quor stopped reading both clients" || bad "mitm-h2-unread: $(cat "$T/mitm-h2-unread.drive")"
run_case mitm-connect-split drive_mitm_split \
  "[mitm] http-in tls.via.test:443: the TLS ClientHello was not complete within 10000 ms of the proxy request (100 bytes came), closed"
grep -qF "[mitm] tls.via.test client TLS handshake timed out after 10000 ms, closed" "$T/quor.out" &&
  ok "mitm-connect-split: a stalled handshake is closed with a line" || bad "mitm-connect-split: no line for the stalled handshake"

# Control channel.
# Requests back to back and never a reply read, a log subscription never
# read while proxied requests make quor log long lines, a 2 MB frame nested
# a million deep: quor disconnects the client that falls behind and refuses
# the frame while it is still reading it. The first two send until quor
# disconnects them, however long a busy machine takes to fill the backlog.
drive_ctl_requests_unread() { hc ctl-requests-unread "$CTL" 600; }
drive_ctl_logs_unread() { hc ctl-logs-unread "$CTL" 600 "$HTTP" map.test /big; }
drive_ctl_deep_frame() { hc ctl-deep-frame "$CTL" 1000000; }
LINE_WAIT=600 run_case ctl-requests-unread drive_ctl_requests_unread "[ctl] GUI fell "
grep -qF "requests never read:" "$T/ctl-requests-unread.drive" && grep -qF "closed by quor" "$T/ctl-requests-unread.drive" &&
  ok "ctl-requests-unread: the client was disconnected" || bad "ctl-requests-unread: $(cat "$T/ctl-requests-unread.drive")"
LINE_WAIT=600 run_case ctl-logs-unread drive_ctl_logs_unread "[ctl] GUI fell "
grep -qF "closed by quor" "$T/ctl-logs-unread.drive" &&
  ok "ctl-logs-unread: the subscriber was disconnected" || bad "ctl-logs-unread: $(cat "$T/ctl-logs-unread.drive")"
run_case ctl-deep-frame drive_ctl_deep_frame "bytes nests deeper than 100 levels, refused"
grep -qF '"code": 1000' "$T/ctl-deep-frame.drive" &&
  ok "ctl-deep-frame: answered with error 1000" || bad "ctl-deep-frame: $(cat "$T/ctl-deep-frame.drive")"
python3 "$(dirname "$0")/lib/ctl_client.py" "$CTL" status >"$T/ctl-after.out" 2>&1 && grep -q '"mode"' "$T/ctl-after.out" &&
  ok "control channel: a new client is served after them" || bad "control channel after the cases: $(cat "$T/ctl-after.out")"

# Subscriptions.
# The panel the group hostile-subs names; each driver puts a body there and
# has quor refresh the provider, which reads the body, caches it and reloads.
mkdir -p "$T/subweb"
python3 -m http.server "$SUBWEB" --bind 127.0.0.1 --directory "$T/subweb" >"$T/subweb.log" 2>&1 &
PIDS+=($!)
waitport "$SUBWEB" 30 || bad "the subscription panel did not start"
sub_refresh() { curl -s --max-time 30 -X PUT "http://127.0.0.1:$API/providers/proxies/hostile-subs"; }
# A share link whose xhttp extra nests 100,000 deep, then a good link.
drive_sub_deep() {
  python3 - "$T/subweb/sub.txt" <<'PY'
import sys
depth = 100000
extra = '{"downloadSettings":{"xhttpSettings":' + '{"a":' * (depth - 3) + '{}' + '}' * (depth - 1)
with open(sys.argv[1], "w") as f:
    f.write("vless://id@127.0.0.1:1?type=xhttp&extra=" + extra + "#deep\nsocks5://127.0.0.1:1#fine\n")
PY
  sub_refresh
}
# 8 MiB of 13-byte links: 645,277 entries if nothing stopped at the bound.
drive_sub_many() {
  python3 -c 'import sys; open(sys.argv[1], "w").write("socks5://h:1\n" * ((8 << 20) // 13))' "$T/subweb/sub.txt"
  sub_refresh
}
run_case sub-deep-xhttp-extra drive_sub_deep "skipped 1 (vless(xhttp extra 嵌套过深（最多 100 层）)×1"
# Taking 10,000 entries holds the loop about 0.25 s in the release build;
# sanitized, beside the parallel release build, it took up to 4 s.
SAN_STALL_MAX=8 run_case sub-minimal-links drive_sub_many "lists more than 10000 entries; only the first 10000 are used"
# A small list stays behind, so later reloads do not read 8 MiB again.
echo 'socks5://127.0.0.1:1#small' >"$T/subweb/sub.txt"
from=$(($(wc -l <"$T/quor.out") + 1))
sub_refresh
wait_log "→ plain share links: 1 total, 1 accepted" 60 "" "$from" && ok "subscriptions: a small list replaced them" ||
  bad "subscriptions: the small list was not taken"

# Profiles and modules.
# A reload whose profile holds a logic rule nested 50,000 deep refuses that
# line with its reason and applies the rest (only the loaded profile can be
# reloaded, so its file is rewritten); its own text is put back and loaded
# again after these rows. A module preview over the control channel merges a
# module of 30,000 [Host] lines without holding the loop.
PM_LIB="$(cd "$(dirname "$0")/lib" && pwd)"
# pm_ctl METHOD [PARAMS-JSON]: one control-channel call; prints the reply.
pm_ctl() {
  PYTHONPATH="$PM_LIB" python3 - "$CTL" "$1" "${2:-}" <<'PY'
import json, sys
from ctl_client import Ctl
c = Ctl(sys.argv[1], timeout=60)
reply = c.call(sys.argv[2], json.loads(sys.argv[3]) if sys.argv[3] else None, timeout=120)
c.close()
print(json.dumps(reply)[:2000])
if "entries" in reply.get("data", {}):
    print("preview: %d entries" % len(reply["data"]["entries"]))
PY
}
# pm_deep_profile KIND FILE: the start-up profile with a KIND rule nested
# 50,000 deep in front of its rules.
pm_deep_profile() {
  python3 - "$1" "$T/pm-quor.conf" "$2" <<'PY'
import sys
kind, src, dst = sys.argv[1:4]
tail = ")" if kind == "NOT" else ",(DEST-PORT,443))"
depth = 50000
rule = "%s,%s(DOMAIN,deep.test)%s%s,DIRECT" % (kind, "((%s," % kind * (depth - 1) + "(", tail, (")" + tail) * (depth - 1))
text = open(src).read().replace("[Rule]\n", "[Rule]\n" + rule + "\n", 1)
open(dst, "w").write(text)
PY
}
cp "$T/quor.conf" "$T/pm-quor.conf"
pm_deep_profile NOT "$T/deep-not.conf"
pm_deep_profile AND "$T/deep-and.conf"
mkdir -p "$T/modules"
{
  echo "#!name=Many hosts"
  echo "[Host]"
  for i in $(seq 30000); do echo "h$i.many.test = 10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256))"; done
} >"$T/modules/many-hosts.modules"
# Every line of a list key shows the whole final list.
{
  echo "#!name=Many DNS servers"
  echo "[General]"
  for i in $(seq 5000); do echo "dns-server = %APPEND% 10.9.$((i / 256 % 256)).$((i % 256))"; done
} >"$T/modules/many-appends.modules"
drive_reload_deep_not() { cp "$T/deep-not.conf" "$T/quor.conf" && pm_ctl config.reload '{}'; }
drive_reload_deep_and() { cp "$T/deep-and.conf" "$T/quor.conf" && pm_ctl config.reload '{}'; }
drive_module_preview() { pm_ctl modules.preview '{"enabled":["many-hosts.modules"]}'; }
drive_module_appends() { pm_ctl modules.preview '{"enabled":["many-appends.modules"]}'; }
run_case reload-deep-not drive_reload_deep_not \
  "logic rule NOT,((NOT,((NOT,((NOT,"
grep -qF "nests logic rules deeper than 32 levels, dropping entire rule" "$T/quor.out" &&
  ok "reload-deep-not: the reason is given" || bad "reload-deep-not: no reason"
grep -q '"applied"' "$T/reload-deep-not.drive" && ok "reload-deep-not: the rest of the profile applied" ||
  bad "reload-deep-not: $(head -c 300 "$T/reload-deep-not.drive")"
run_case reload-deep-and drive_reload_deep_and \
  "logic rule AND,((AND,((AND,((AND,"
grep -q '"applied"' "$T/reload-deep-and.drive" && ok "reload-deep-and: the rest of the profile applied" ||
  bad "reload-deep-and: $(head -c 300 "$T/reload-deep-and.drive")"
cp "$T/pm-quor.conf" "$T/quor.conf"
# 30,000 entries: about 0.12 s in the release build, up to 3 s sanitized.
SAN_STALL_MAX=8 run_case module-preview-many drive_module_preview "preview: 30000 entries"
run_case module-preview-appends drive_module_appends "preview: 5000 entries"
pm_ctl config.reload '{}' >"$T/reload-back.out" 2>&1
grep -q '"applied"' "$T/reload-back.out" && ok "the start-up profile is loaded again" ||
  bad "reload of the start-up profile: $(head -c 300 "$T/reload-back.out")"
rm -f "$T/modules/many-hosts.modules" "$T/modules/many-appends.modules" "$T/deep-not.conf" "$T/deep-and.conf" "$T/pm-quor.conf"

# Control API.
# While the drivers hold the table full, a real client must still get in.
api_real_client() {
  for _ in $(seq 300); do grep -q '^holding' "$1" && break; sleep 0.1; done
  echo "real client while held: $(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$API/version")"
}
drive_api_idle() {
  hc api-idle "$API" 40 6 >"$T/api-idle.hold" 2>&1 &
  local h=$!
  api_real_client "$T/api-idle.hold"
  wait "$h"
  cat "$T/api-idle.hold"
}
drive_api_streams() {
  hc api-unread-streams "$API" /traffic 40 6 >"$T/api-streams.hold" 2>&1 &
  local h=$!
  api_real_client "$T/api-streams.hold"
  wait "$h"
  cat "$T/api-streams.hold"
}
drive_api_pings() { hc api-ping-flood "$API" /traffic 300; }
drive_api_slow_logs() { hc api-slow-logs "$API" "$HTTP" map.test /big 20 400 40 150; }
api_table_row() {
  run_case "$1" "$2" "[api] concurrent connection limit 32 reached, closing"
  grep -q "real client while held: 200" "$T/$1.drive" &&
    ok "$1: a real client got in while the table was held" || bad "$1: the real client was locked out"
}
api_table_row api-idle-connections drive_api_idle
api_table_row api-unread-streams drive_api_streams
run_case api-ping-flood drive_api_pings "ping flood, read nothing"
run_case api-slow-logs drive_api_slow_logs "[api] WS send queue exceeds 1048576 bytes"

# The profile and the module list swapped for FIFOs: every read of them is
# refused at once with a clear error, and the loop is never held by one.
drive_api_fifo_profile() {
  mv "$T/quor.conf" "$T/quor.conf.keep" && mkfifo "$T/quor.conf" "$T/quor.conf.module-list" || return 1
  echo "raw: $(curl -s -m 10 -w ' %{http_code}' "http://127.0.0.1:$API/configs/raw")"
  echo "put: $(curl -s -m 10 -w ' %{http_code}' -X PUT -H 'Content-Type: application/json' \
    -d '{"payload":"[Rule]\nFINAL,DIRECT\n"}' "http://127.0.0.1:$API/configs")"
  echo "modules: $(curl -s -m 10 -w ' %{http_code}' "http://127.0.0.1:$API/modules")"
  rm -f "$T/quor.conf" "$T/quor.conf.module-list"
  mv "$T/quor.conf.keep" "$T/quor.conf"
}
run_case api-fifo-profile drive_api_fifo_profile "is not a regular file (a FIFO or a device), not read"
for want in "raw: .*不是普通文件.* 500" "put: .*不是普通文件.* 500" "modules: .*module list is not a regular file.* 400"; do
  grep -q "$want" "$T/api-fifo-profile.drive" && ok "api-fifo-profile: ${want%%:*} refused" ||
    bad "api-fifo-profile: ${want%%:*}: $(cat "$T/api-fifo-profile.drive")"
done
[ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$API/modules")" = 200 ] &&
  ok "api-fifo-profile: modules list again once the FIFOs are gone" || bad "api-fifo-profile: modules do not list again"

# With api-secret set (a second quor): bursts of bare connections from a
# client without the secret never close an authenticated dashboard's
# streams, and the room made for them is said in a few lines.
SEC_MIX=$(freeport); SEC_API=$(freeport)
cat >"$T/secret.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$SEC_MIX
api-listen = 127.0.0.1:$SEC_API
api-secret = dash-s3cret
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:$PROBE_WEB/
internet-test-url = http://127.0.0.1:$PROBE_WEB/

[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/data-secret" "$CLI" -c "$T/secret.conf" >"$T/secret.out" 2>&1 &
SEC_PID=$!
PIDS+=($SEC_PID)
if waitport "$SEC_MIX" 60 && waitport "$SEC_API" 60; then
  MAIN_PID=$QPID MAIN_MIX=$MIX
  QPID=$SEC_PID MIX=$SEC_MIX QLOG="$T/secret.out"
  drive_api_secret_intruder() { hc api-secret-intruder "$SEC_API" dash-s3cret 20 40; }
  from=$(($(wc -l <"$T/secret.out") + 1))
  run_case api-secret-intruder drive_api_secret_intruder "[api] concurrent connection limit 32 reached, closing"
  grep -qF "dashboard streams closed by quor: 0 of 2" "$T/api-secret-intruder.drive" &&
    ok "api-secret-intruder: the dashboard's streams survived" ||
    bad "api-secret-intruder: $(cat "$T/api-secret-intruder.drive")"
  lines=$(tail -n +"$from" "$T/secret.out" | grep -cF "[api] concurrent connection limit")
  [ "$lines" -le 10 ] && ok "api-secret-intruder: $lines lines for the room made" ||
    bad "api-secret-intruder: $lines lines for the room made"
  [ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer dash-s3cret' \
    "http://127.0.0.1:$SEC_API/version")" = 200 ] && ok "api-secret-intruder: the dashboard is served after it" ||
    bad "api-secret-intruder: the dashboard is not served after it"
  QPID=$MAIN_PID MIX=$MAIN_MIX QLOG=
  kill -TERM "$SEC_PID"
  wait "$SEC_PID" 2>/dev/null
else
  bad "the quor with api-secret did not start: $(tail -5 "$T/secret.out")"
fi

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
kill -TERM "$QPID"
for _ in $(seq 100); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$QPID" 2>/dev/null && bad "quor ignored SIGTERM for 10 s" || ok "quor stopped on SIGTERM"
grep -q "quor exited" "$T/quor.out" && ok "quor ran its shutdown" || bad "no 'quor exited' line"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
