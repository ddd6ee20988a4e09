#!/usr/bin/env bash
# The 60 s due check: a subscription whose update-interval passed is fetched
# again and its new body replaces the cache; a remote rule set is fetched again
# once ruleset-update-interval passed. Takes about two minutes (the check runs
# every 60 s and the shortest interval is 60 s).
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/subs" && pwd)"
need_tools python3

mkdir -p "$T/panel"
echo 'trojan://pw@127.0.0.1:1#first' >"$T/panel/list.txt"
printf 'DOMAIN-SUFFIX,example.test\n' >"$T/panel/rules.list"
python3 "$FIX/sub_server.py" --root "$T/panel" --log "$T/panel.log" >"$T/panel.port" &
PIDS+=($!)
for _ in $(seq 300); do [ -s "$T/panel.port" ] && break; sleep 0.1; done
SUB=$(cat "$T/panel.port")
waitport "$SUB" 30 || { echo "FAIL panel did not start"; exit 1; }
WEB=$SUB
MIX=$(freeport)
cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$(freeport)
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
ruleset-update-interval = 60

[Proxy Group]
periodic = select, external=http://127.0.0.1:$SUB/list.txt, update-interval=60
still = select, external=http://127.0.0.1:$SUB/list.txt?still, update-interval=0

[Rule]
RULE-SET,http://127.0.0.1:$SUB/rules.list,DIRECT
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
PIDS+=($!)
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
grep -qF "[subscription] 'http://127.0.0.1:$SUB' → plain share links: 1 total, 1 accepted" "$T/quor.out" &&
  ok "start-up fetch" || bad "start-up fetch"

printf 'trojan://pw@127.0.0.1:1#first\ntrojan://pw@127.0.0.1:2#second\n' >"$T/panel/list.txt"
count() { grep -c "^$1 " "$T/panel.log"; }
waited=0
while [ "$(count /list.txt)" -lt 2 ]; do
  [ $waited -ge 150 ] && break
  sleep 1
  waited=$((waited + 1))
done
[ "$(count /list.txt)" = 2 ] && ok "the due subscription was fetched again" ||
  bad "subscription fetched $(count /list.txt) times"
# The reload that applies the update restarts the rule-set wiring, so the
# rule set may come due a minute later than the subscription.
while [ "$(count /rules.list)" -lt 2 ]; do
  [ $waited -ge 150 ] && break
  sleep 1
  waited=$((waited + 1))
done
grep -qF "[subscription] 'periodic' is due for auto-update (interval 60 s)" "$T/quor.out" &&
  ok "due line" || bad "no due line"
for _ in $(seq 30); do grep -qF "[subscription] 'periodic' updated (" "$T/quor.out" && break; sleep 0.1; done
CACHE=$(ls "$QUOR_DATA_DIR"/subs/*.sub | while read -r f; do cmp -s "$f" "$T/panel/list.txt" && echo "$f"; done)
[ -n "$CACHE" ] && ok "the cache holds the new body" || bad "no cache file with the new body"
# The update is applied by a reload that rebuilds the groups from the new body.
for _ in $(seq 30); do grep -qF "[reload] hot-applied" "$T/quor.out" && break; sleep 0.1; done
grep -F "[reload] hot-applied" "$T/quor.out" | grep -q "hot-applied [1-9]" &&
  grep -q "outbounds ready: 2 node(s)" "$T/quor.out" && ok "the update rebuilt the groups through a reload" ||
  bad "no reload rebuilt the groups after the update"
[ "$(count '/list.txt?still')" = 1 ] && ok "update-interval=0 is never refreshed" || bad "update-interval=0 refreshed"
[ "$(count /rules.list)" -ge 2 ] && ok "the due rule set was fetched again" ||
  bad "rule set fetched $(count /rules.list) times"
grep -q "\[ruleset\] '.*' is due for auto-update (interval 60 s)" "$T/quor.out" && ok "rule-set due line" ||
  bad "no rule-set due line"
grep -F '[subscription]' "$T/quor.out" | grep -q 'list.txt' && bad "a source's path reached the log" ||
  ok "sources logged as scheme and host only"

exit $fail
