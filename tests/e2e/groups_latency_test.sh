#!/usr/bin/env bash
# Latency rounds through real SOCKS5 peers: quor and curl in a client
# namespace joined by veth pairs to two server namespaces, each with
# microsocks and a web server answering the test URL; one link delayed by
# 150 ms, the other by 10 ms. A url-test group switches to the fast member
# and carries curl there; load-balance keeps one host on one member and
# round-robin alternates (counted in the web servers' logs); stopping the
# fast member makes a fallback group hold, then switch after two failures.
set -uo pipefail
CLI="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip tc microsocks curl
source "$(dirname "$0")/lib/netns_hub.sh"

id=$$
hub_namespaces "qgc$id" "qga$id" "qgb$id"
A="qga$id"; B="qgb$id"
hub_side "$A" "qca$id" "qsa$id" 10.61.1 A "auto.test fb.test lb.test rr.test" 150
hub_side "$B" "qcb$id" "qsb$id" 10.61.2 B "auto.test fb.test lb.test rr.test" 10
ip netns exec "$C" tc qdisc show | grep netem >/dev/null || echo "note: no netem in this kernel; the web servers delay their answers"
hub_wait_web "$A" "$B"

hub_profile "[Proxy]
slow = socks5, 10.61.1.2, 1080
fast = socks5, 10.61.2.2, 1080

[Proxy Group]
auto = url-test, slow, fast, interval=1, tolerance=50
fb = fallback, fast, slow, interval=1, timeout=1500, max-failed-times=2
lb = load-balance, slow, fast, interval=600
rr = load-balance, slow, fast, strategy=round-robin, interval=600

[Rule]
DOMAIN,auto.test,auto
DOMAIN,fb.test,fb
DOMAIN,lb.test,lb
DOMAIN,rr.test,rr
FINAL,DIRECT"
QUOR_DATA_DIR="$T/data" ip netns exec "$C" "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!

if log_wait "[Proxy Group] 'auto' auto-switched 'slow'(" 15 && grep -qF -- "-> 'fast'(" "$T/quor.out"; then
  ok "url-test logs its switch to the fast member"
else
  bad "url-test did not switch to the fast member"; grep -F "'auto'" "$T/quor.out" | tail -5
fi
[ "$(get http://auto.test/who)" = "B" ] && ok "url-test traffic reaches the fast member" || bad "url-test traffic"

# count NAME PATH: requests for PATH in the web log of NAME
count() { grep -c "^GET $2\$" "$T/web$1.log"; }
log_wait "[Proxy Group] 'lb' health check done: 2/2 available" 15 || bad "lb health check"
log_wait "[Proxy Group] 'rr' health check done: 2/2 available" 15 || bad "rr health check"
urls() { for i in $(seq 50); do printf '%s ' "-o /dev/null http://$1/$2"; done; }
# shellcheck disable=SC2046
get -Z --parallel-max 10 -H "Connection: close" $(urls lb.test lb) >/dev/null
a=$(count A /lb); b=$(count B /lb)
if [ $((a + b)) = 50 ] && { [ "$a" = 0 ] || [ "$b" = 0 ]; }; then
  ok "consistent hashing: 50 requests for one host on one member ($a/$b)"
else
  bad "consistent hashing spread one host: $a/$b"
fi
# shellcheck disable=SC2046
get -Z --parallel-max 10 -H "Connection: close" $(urls rr.test rr) >/dev/null
a=$(count A /rr); b=$(count B /rr)
[ "$a" = 25 ] && [ "$b" = 25 ] && ok "round-robin alternates (25/25)" || bad "round-robin gave $a/$b"

[ "$(get http://fb.test/who)" = "B" ] || bad "fallback starts on its first member"
kill "$SOCKSB"
if log_wait "[Proxy Group] 'fb' latency round done: 1/2 available, 'fast' timed out (1/2 consecutive), holding" 15 &&
  log_wait "[Proxy Group] 'fb' auto-switched 'fast'(timeout) -> 'slow'(" 15; then
  ok "fallback holds once, then switches after its failure count"
else
  bad "fallback did not hold and switch"; grep -F "'fb'" "$T/quor.out" | tail -5
fi
[ "$(get http://fb.test/who)" = "A" ] && ok "fallback traffic reaches the remaining member" || bad "fallback traffic"

kill "$QPID"; wait "$QPID" 2>/dev/null; QPID=""
grep -qF "quor exited" "$T/quor.out" || bad "quor did not exit cleanly"
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
