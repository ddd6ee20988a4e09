#!/usr/bin/env bash
# Per-process diversion in a client namespace joined by a veth pair to a
# server namespace (web server, dnsmasq): curl (by name) and a copy of it
# chosen by path go through quor, DNS included, while wget, python3 and a
# copy of curl that an exclude rule names go direct; a REJECT rule; curl's
# IPv6 connection refused with a reset; no chain, rule, ip rule or route
# left after SIGTERM, nor after SIGKILL and the next start. Every rule lives
# in the test's own namespace.
set -uo pipefail
cli="$1"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip iptables-save dnsmasq curl wget python3

id=$$
cns="qdc$id"; sns="qds$id"
work=$(mktemp -d)
pid=""; spids=()
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for p in "${spids[@]}"; do kill "$p" 2>/dev/null; done
  # Servers started through a wrapper can outlive the pid we hold.
  for ns in "$cns" "$sns"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null
  rm -rf "/etc/netns/$cns" "$work"
}
trap cleanup EXIT

ip netns add "$cns" && ip netns add "$sns" || fail "cannot create namespaces"
ip link add "vc$id" type veth peer name "vs$id" || fail "veth"
ip link set "vc$id" netns "$cns"; ip link set "vs$id" netns "$sns"
C() { ip netns exec "$cns" "$@"; }
S() { ip netns exec "$sns" "$@"; }
C ip link set lo up; S ip link set lo up
C ip addr add 10.211.0.2/24 dev "vc$id"; C ip link set "vc$id" up
S ip addr add 10.211.0.1/24 dev "vs$id"; S ip link set "vs$id" up
S ip addr add 10.212.0.1/32 dev lo
C ip route add default via 10.211.0.1
# Global IPv6 on the link: a chosen program's new IPv6 connections are refused.
C ip -6 addr add 2001:db8:211::2/64 dev "vc$id" nodad; S ip -6 addr add 2001:db8:211::1/64 dev "vs$id" nodad

mkdir -p "$work/www" "$work/bin"
head -c 300000 /dev/urandom > "$work/www/page.bin"
S python3 -m http.server 80 --bind 10.212.0.1 --directory "$work/www" >/dev/null 2>&1 &
spids+=($!)
S python3 -m http.server 80 --bind 2001:db8:211::1 --directory "$work/www" >/dev/null 2>&1 &
spids+=($!)
S dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.211.0.1 \
  --address=/web.test/10.212.0.1 --address=/blocked.test/10.212.0.1 --pid-file="$work/dnsmasq.pid" \
  >"$work/dnsmasq.log" 2>&1 &
spids+=($!)
mkdir -p "/etc/netns/$cns"
printf 'nameserver 10.211.0.1\n' > "/etc/netns/$cns/resolv.conf"
# Two copies of curl: one an exclude rule names by path (it keeps the name
# "curl"), one chosen only by its path.
cp "$(command -v curl)" "$work/bin/curl"
cp "$(command -v curl)" "$work/bin/fetcher"

cat > "$work/profile.conf" <<CONF
[General]
loglevel = info
dns-server = 10.211.0.1
proxy-test-url = http://10.212.0.1/
internet-test-url = http://10.212.0.1/

[Divert]
enable = true
process = curl
process-path = $work/bin/fetcher
exclude-process-path = $work/bin/curl

[Rule]
DOMAIN,blocked.test,REJECT
FINAL,DIRECT
CONF

run=0
start() {
  run=$((run + 1)); log="$work/log.$run"
  QUOR_DATA_DIR="$work/data" ip netns exec "$cns" "$cli" -c "$work/profile.conf" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "quor started" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "quor exited at start-up"
    sleep 0.1
  done
  fail "quor did not start"
}
# Chains are named QUOR_*; the ip rule and the route use table 5131.
leftovers() {
  { C iptables-save; C ip6tables-save 2>/dev/null; } | grep -i quor
  C ip rule | grep -v -E "^(0|32766|32767):"
  C ip route show table all | grep -E "table 5131"
}
clean() { [ -z "$(leftovers)" ]; }
for _ in $(seq 50); do S python3 -c 'import socket; socket.create_connection(("10.212.0.1", 80), 1)' 2>/dev/null && break; sleep 0.1; done
clean || fail "namespace not clean before the test: $(leftovers)"

start
C iptables-save -t mangle | grep -q "QUOR_DIVERT" || fail "diversion chains missing"

# curl by name: its DNS is answered by quor (a fake IP) and its connection
# is dispatched with the program named; the exact bytes arrive.
ip=$(C curl -sf --max-time 10 -o "$work/got1" -w '%{remote_ip}' http://web.test/page.bin) || fail "curl through diversion"
cmp -s "$work/got1" "$work/www/page.bin" || fail "page bytes differ (curl)"
[[ "$ip" =~ ^198\.1[89]\. ]] || fail "curl's DNS was not handled by quor (connected to $ip)"
grep -q "divert-in 10.211.0.2:[0-9]* (curl) --> web.test:80 .* using DIRECT" "$log" || fail "curl's connection not in the log"
C curl -s --max-time 10 -o /dev/null http://blocked.test/page.bin && fail "REJECT rule did not refuse curl"

# By path: a program named otherwise is diverted because of where it lives.
ip=$(C "$work/bin/fetcher" -sf --max-time 10 -o /dev/null -w '%{remote_ip}' http://web.test/page.bin) || fail "fetcher"
[[ "$ip" =~ ^198\.1[89]\. ]] || fail "path rule did not divert fetcher (connected to $ip)"
grep -q "(fetcher) --> web.test:80" "$log" || fail "fetcher's connection not in the log"

# Direct: wget, python3, and the excluded copy of curl get the real address
# from dnsmasq and never reach quor, blocked.test included.
C wget -q -T 10 -O "$work/got2" http://web.test/page.bin || fail "wget direct"
cmp -s "$work/got2" "$work/www/page.bin" || fail "page bytes differ (wget)"
C python3 -c '
import socket, urllib.request
assert socket.gethostbyname("web.test") == "10.212.0.1"
assert len(urllib.request.urlopen("http://blocked.test/page.bin", timeout=10).read()) == 300000
' || fail "python3 direct"
ip=$(C "$work/bin/curl" -sf --max-time 10 -o /dev/null -w '%{remote_ip}' http://blocked.test/page.bin) || fail "excluded curl"
[ "$ip" = 10.212.0.1 ] || fail "exclude rule did not win over include (connected to $ip)"
grep -q -E "\((wget|python3[.0-9]*)\)" "$log" && fail "a direct program reached quor"
[ "$(grep -c '(curl) --> blocked.test' "$log")" = 1 ] || fail "excluded curl reached quor"

# IPv6: curl's connection is answered with a reset at once, so it falls
# back to IPv4 where it is diverted; wget's is untouched.
t0=$(date +%s%N)
C curl -s -6 --max-time 5 -o /dev/null "http://[2001:db8:211::1]/page.bin"; rc=$?
[ "$rc" = 7 ] || fail "curl over IPv6 not refused (curl exit $rc)"
[ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 3000 ] || fail "IPv6 refusal was not a reset"
grep -q "rejected v6 TCP .* (pid=[0-9]* curl" "$log" || fail "IPv6 refusal not logged"
C wget -q -T 10 -O /dev/null "http://[2001:db8:211::1]/page.bin" || fail "wget over IPv6"

# SIGTERM: nothing left.
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
grep -q "\[Divert\] inbound stopped" "$log" || fail "no stop message"
clean || fail "left after SIGTERM: $(leftovers)"

# SIGKILL: the rules stay, but traffic passes while nobody reads the queue;
# the next start removes them, and its SIGTERM leaves nothing.
start
kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=""
clean && fail "SIGKILL left nothing to clean up (rules expected)"
ip=$(C curl -sf --max-time 10 -o /dev/null -w '%{remote_ip}' http://web.test/page.bin) || fail "traffic blocked after a crash"
[ "$ip" = 10.212.0.1 ] || fail "curl not direct after a crash ($ip)"
start
grep -q "removed rules left by an earlier run" "$log" || fail "leftovers not reported"
C curl -sf --max-time 10 -o /dev/null http://web.test/page.bin || fail "curl after restart"
kill -TERM "$pid"; wait "$pid"; pid=""
clean || fail "left after SIGKILL and restart: $(leftovers)"
echo "ok: divert by name and path, DNS hijack, REJECT, exclude wins, direct programs, IPv6 reset, clean after SIGTERM and SIGKILL"
