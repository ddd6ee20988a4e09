#!/usr/bin/env bash
# Smart groups through real SOCKS5 peers: quor and curl in a client namespace
# joined by veth pairs to three server namespaces, each with microsocks and a
# web server; the first server's namespace drops every SYN to its SOCKS port
# (a black hole). The first request is raced to the next member after the
# race timer, the next one to that host is a sticky hit. A fixture that
# answers SOCKS5 success and then resets is counted as failed before the
# first byte. SIGTERM saves the profiles; a restart restores them and probes
# only the stale member; a profile saved too long ago is discarded.
set -uo pipefail
CLI="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip iptables microsocks curl
source "$(dirname "$0")/lib/netns_hub.sh"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

id=$$
hub_namespaces "qsc$id" "qsa$id" "qsb$id" "qsd$id"
A="qsa$id"; B="qsb$id"; D="qsd$id"
hub_side "$A" "qca$id" "qta$id" 10.62.1 A "one.test two.test"
hub_side "$B" "qcb$id" "qtb$id" 10.62.2 B "one.test two.test"
hub_side "$D" "qcd$id" "qtd$id" 10.62.3 D "one.test two.test"
ip netns exec "$A" iptables -A INPUT -p tcp --dport 1080 --syn -j DROP || die "iptables"
hub_wait_web "$A" "$B" "$D"
RST=$(hub_port)
GOOD=$(hub_port)
# Both answer after 20 ms so their latencies match; the priority below makes
# the resetting one the first choice.
ip netns exec "$C" "$PY" "$HERE/../fixtures/socks5/reset_after_reply.py" 127.0.0.1 "$RST" 10.250.0.1 reset 20 >"$T/reset.log" 2>&1 &
PIDS+=($!)
ip netns exec "$C" "$PY" "$HERE/../fixtures/socks5/reset_after_reply.py" 127.0.0.1 "$GOOD" 10.250.0.1 good 20 >/dev/null 2>&1 &
PIDS+=($!)

hub_profile "[Proxy]
hole = socks5, 10.62.1.2, 1080
b = socks5, 10.62.2.2, 1080
d = socks5, 10.62.3.2, 1080
rst = socks5, 127.0.0.1, $RST
good = socks5, 127.0.0.1, $GOOD

[Proxy Group]
s = smart, hole, b, d
v = smart, rst, good, policy-priority=rst:0.8

[Rule]
DOMAIN,one.test,s
DOMAIN,two.test,v
DOMAIN,three.test,v
FINAL,DIRECT"
start_quor() {
  : >"$T/quor.out"
  QUOR_DATA_DIR="$T/data" ip netns exec "$C" "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
  QPID=$!
  # Listening comes before the stop handlers: a SIGTERM before the loop runs
  # would end quor without its exit.
  for _ in $(seq 300); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
  for _ in $(seq 50); do ip netns exec "$C" bash -c "exec 3<>/dev/tcp/127.0.0.1/$MIX" 2>/dev/null && return 0; sleep 0.1; done
  die "quor did not listen"
}
stop_quor() { kill "$QPID"; wait "$QPID" 2>/dev/null; QPID=""; }
GET_SECS=15

start_quor
log_wait "[Proxy Group] 's' (smart) passive profiling enabled: 3 members, re-probe stale/penalized every 60s (<=8  per round)" 5 ||
  bad "profiling line"
start=$(date +%s%N)
body=$(get http://one.test/who)
took=$((($(date +%s%N) - start) / 1000000))
win=$(echo "$body" | tr BD bd)
if [ -n "$win" ] && [ $took -ge 1900 ] && grep -qF "[Proxy Group] 's' primary dial slow, racing against '$win'" "$T/quor.out"; then
  ok "black-hole primary raced to '$win' after ${took} ms"
else
  bad "race: body '$body' after $took ms"; grep -F "'s'" "$T/quor.out" | tail -8
fi
[ "$(get http://one.test/who)" = "$body" ] && grep -qF "[Proxy Group] 's' -> '$win'(sticky hit" "$T/quor.out" &&
  ok "the next request to the host is a sticky hit" || bad "no sticky hit"

# The first-byte check: the fixture member is probed fine, then resets the real request.
get http://two.test/who >/dev/null
if log_wait "[Proxy Group] 'v' member 'rst' dialed OK but failed before first byte: " 5; then
  ok "a reset before the first byte is counted as a failure"
else
  bad "no failed-before-first-byte line"; grep -F "'v'" "$T/quor.out" | tail -5
fi
[ "$(get http://three.test/who)" = "good" ] && ok "the next dial prefers another member" || bad "second request through v"

stop_quor
STATE="$T/data/state/state.json"
if "$PY" -c 'import json,sys; t=json.load(open(sys.argv[1]))["smart:s"]; assert int(t["_savedAt"])>0 and "hole" in t, t' "$STATE"; then
  ok "SIGTERM wrote the smart:s table with its save time"
else
  bad "state file"; cat "$STATE"
fi
# Make d's success stale (20 minutes ago); b stays fresh, hole stays penalised.
"$PY" - "$STATE" <<'PYEOF'
import json, sys
p = sys.argv[1]; s = json.load(open(p)); t = s["smart:s"]
v = t["d"].split(","); v[4] = "1200000"; t["d"] = ",".join(v)
json.dump(s, open(p, "w"))
PYEOF
: >"$T/webB.log"; : >"$T/webD.log"
start_quor
if log_wait "[Proxy Group] 's' restored profile for 3 members (saved " 5; then
  ok "a restart restores the member profiles"
else
  bad "no restore line"; grep -F "'s'" "$T/quor.out" | tail -5
fi
log_wait "[Proxy Group] 's' (smart) this round re-probing 2 members" 5 || bad "round of the stale and penalised members"
sleep 1
if grep -q "^GET /gen$" "$T/webD.log" && ! grep -q "^GET /gen$" "$T/webB.log"; then
  ok "probing reaches only the stale member's server (and the penalised black hole)"
else
  bad "probes: D $(grep -c /gen "$T/webD.log"), B $(grep -c /gen "$T/webB.log")"
fi
stop_quor
"$PY" - "$STATE" <<'PYEOF'
import json, sys
p = sys.argv[1]; s = json.load(open(p))
s["smart:s"]["_savedAt"] = str(int(s["smart:s"]["_savedAt"]) - 7 * 3600 * 1000)
json.dump(s, open(p, "w"))
PYEOF
start_quor
if log_wait "[Proxy Group] 's' profile is 4" 5 && grep -qF "minutes old, exceeds limit, discarding entirely" "$T/quor.out"; then
  ok "a profile past the limit is discarded"
else
  bad "no discard line"; grep -F "'s'" "$T/quor.out" | tail -5
fi
stop_quor
grep -qF "quor exited" "$T/quor.out" || bad "quor did not exit cleanly"
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
