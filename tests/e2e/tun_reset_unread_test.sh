#!/usr/bin/env bash
# A remote that fills a TUN connection and then resets it, while the TUN
# client never reads: quor cannot hand the client the bytes it still holds,
# so after its wait for progress the client's socket is reset, not left
# open as if the transfer might still complete. Each client is
# a plain Linux socket that shut its window and answers only with ACKs.
source "$(dirname "$0")/lib/netns_lock.sh"
set -uo pipefail
cli="$1"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
source "$LIB/needs.sh"
source "$LIB/netns.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip python3

id=$$
netns_workdir
failed=0
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
bad() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

netns_pair "qrc$id" "qrs$id" "vrc$id" "vrs$id" 10.244.0
S ip addr add 10.245.0.1/32 dev lo
C ip route add default via 10.244.0.1
mkdir -p "$work/run"
S python3 "$LIB/reset_unread.py" server 10.245.0.1 7010 &
spids+=($!)
cat >"$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.244.0.1
proxy-test-url = http://10.245.0.1/
internet-test-url = http://10.245.0.1/

[Tun]
enable = true
auto-route = true

[Rule]
FINAL,DIRECT
CONF
netns_quor_start
route_in() { C ip route | grep "dev Quor" >/dev/null; }
for _ in $(seq 50); do route_in && break; sleep 0.1; done
route_in || fail "no route into the TUN"
for _ in $(seq 50); do S ss -ltn | grep -q 10.245.0.1:7010 && break; sleep 0.1; done

# The server resets 2 s after it accepts; quor waits 30 s for a client
# that takes nothing before it resets the client. 90 s leaves a loaded
# machine an hour's worth of slack on that.
count=10
out=$(C python3 "$LIB/reset_unread.py" clients 10.245.0.1 7010 "$count" 90 2>&1)
echo "$out"
n=$(grep -c "^reset " <<<"$out")
[ "$n" = "$count" ] && ok "all $count clients that never read were reset" ||
  bad "$n of $count clients that never read were reset"
kill -0 "$pid" 2>/dev/null || fail "quor exited"
kill -TERM "$pid"
wait "$pid"
st=$?
pid=""
[ "$st" = 0 ] && ok "quor exited cleanly" || bad "quor exited with $st"
[ $failed = 0 ] || tail -40 "$log"
exit $failed
