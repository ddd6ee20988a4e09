#!/usr/bin/env bash
# Per-process diversion in a client namespace joined by a veth pair to a
# server namespace (web server, dnsmasq): curl (by name) and a copy of it
# chosen by path go through quor, DNS included, also while a chosen program
# floods new UDP flows (and what a full queue drops is logged), while wget,
# python3 and a copy of curl that an exclude rule names go direct; a REJECT
# rule; curl's IPv6 connection refused with a reset; rules added and removed
# through the control channel (wget), diversion switched off and on with
# them kept; a chosen program's UDP echo answered after its flow idled out
# of quor's table (a wait of 60 to 90 s for the table's reclaim), after the
# switch and after a restart of quor, and sent direct once its program is no
# longer chosen; no chain, rule, ip rule or route left after SIGTERM, nor
# after SIGKILL and the next start, with diversion configured or not. Every
# rule lives in the test's own namespace.
set -uo pipefail
cli="$1"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/needs.sh"
source "$(dirname "$0")/lib/netns.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools ip iptables-save dnsmasq curl wget python3

id=$$
cns="qdc$id"; sns="qds$id"
netns_workdir
fail() {
  echo "FAIL: $*"
  [ -n "${log:-}" ] && tail -40 "$log"
  [ -s "$work/udp.out" ] && { echo "--- UDP client"; cat "$work/udp.out"; }
  exit 1
}

netns_pair "$cns" "$sns" "vc$id" "vs$id" 10.211.0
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
cat > "$work/echo.py" <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.212.0.1", 7007))
while True:
    d, peer = s.recvfrom(2048); s.sendto(b"echo:" + d, peer)
PY
S python3 "$work/echo.py" &
spids+=($!)
S dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.211.0.1 \
  --address=/web.test/10.212.0.1 --address=/blocked.test/10.212.0.1 --pid-file="$work/dnsmasq.pid" \
  >"$work/dnsmasq.log" 2>&1 &
spids+=($!)
mkdir -p "$work/run"
netns_resolver 10.211.0.1
# Two copies of curl: one an exclude rule names by path (it keeps the name
# "curl"), one chosen only by its path.
cp "$(command -v curl)" "$work/bin/curl"
cp "$(command -v curl)" "$work/bin/fetcher"
# A UDP client chosen by its path: one socket, one ping per line read.
cp "$(readlink -f /usr/bin/python3)" "$work/bin/udpecho"
cat > "$work/udp_client.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
for line in sys.stdin:
    tag = line.strip().encode()
    try:
        s.sendto(tag, ("10.212.0.1", 7007))
        d, peer = s.recvfrom(100)
        ok = d == b"echo:" + tag and peer == ("10.212.0.1", 7007)
    except OSError:
        ok = False
    print(("ok " if ok else "lost ") + tag.decode(), flush=True)
PY

cat > "$work/profile.conf" <<CONF
[General]
loglevel = debug
dns-server = 10.211.0.1
proxy-test-url = http://10.212.0.1/
internet-test-url = http://10.212.0.1/

[Divert]
enable = true
process = curl
process-path = $work/bin/fetcher
process-path = $work/bin/udpecho
exclude-process-path = $work/bin/curl

[Rule]
DOMAIN,blocked.test,REJECT
FINAL,DIRECT
CONF

# Chains are named QUOR_*; the ip rule and the route use table 5131.
leftovers() {
  { C iptables-save; C ip6tables-save 2>/dev/null; } | grep -i quor
  C ip rule | grep -v -E "^(0|32766|32767):"
  C ip route show table all | grep -E "table 5131"
}
clean() { [ -z "$(leftovers)" ]; }
# ctl METHOD [PARAMS]: one control-channel call (lib/ctl_client.py); prints the
# reply's data, or "error CODE MESSAGE".
ctl() { python3 "$LIB/ctl_client.py" "$work/run/quor/ctl.sock" "$@"; }
# ping TAG: one datagram of the UDP client and its echo.
ping() {
  echo "$1" >&7
  for _ in $(seq 70); do grep -q " $1\$" "$work/udp.out" && break; sleep 0.1; done
  grep -q "^ok $1\$" "$work/udp.out"
}
for _ in $(seq 50); do S python3 -c 'import socket; socket.create_connection(("10.212.0.1", 80), 1)' 2>/dev/null && break; sleep 0.1; done
clean || fail "namespace not clean before the test: $(leftovers)"

netns_quor_start
C iptables-save -t mangle | grep "QUOR_DIVERT" >/dev/null || fail "diversion chains missing"
st=$(ctl status)
[[ "$st" == *'"divertAvailable": true'* && "$st" == *'"divertEnabled": true'* ]] || fail "status: $st"

# The UDP client's first ping: its flow enters quor's table now.
mkfifo "$work/udp.in"
C "$work/bin/udpecho" "$work/udp_client.py" <"$work/udp.in" >"$work/udp.out" 2>&1 &
spids+=($!)
exec 7>"$work/udp.in"
ping first || fail "UDP echo through diversion"
# Traffic over more than 2 s makes the kernel keep the flow for 120 s idle.
sleep 2.5
ping second || fail "UDP echo through diversion (second)"
t_first=$(date +%s)
grep -q "hijacked UDP 10.211.0.2:[0-9]* → 10.212.0.1:7007 (pid=[0-9]* udpecho)" "$log" || fail "UDP client not diverted"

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

# A chosen program floods new UDP flows, each socket closed at once so its
# port is free again before its flow is decided: the fetcher's flows are
# still all diverted, even on a port the flood just gave up (a full queue
# drops a first packet, and its program sends again; it never lets one
# through undecided).
cat > "$work/flood.py" <<'PY'
import socket, sys, time
end = time.time() + float(sys.argv[1])
while time.time() < end:
    for i in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try: s.sendto(b"x", ("10.212.0.1", 9000 + i))
        except OSError: pass
        s.close()
    time.sleep(0.02)
PY
floods=()
for _ in 1 2; do C "$work/bin/udpecho" "$work/flood.py" 6 & floods+=($!); done
sleep 0.5
# A name query the full queue dropped is asked again only after 5 s: a
# fetch may take a second try, but none may connect past quor.
for n in 1 2 3 4; do
  ip=""
  for _ in 1 2; do
    ip=$(C "$work/bin/fetcher" -sf --max-time 15 -o /dev/null -w '%{remote_ip}' http://web.test/page.bin) && break
  done
  [ -n "$ip" ] || fail "fetch $n during the flood"
  [[ "$ip" =~ ^198\.1[89]\. ]] || fail "fetch $n during the flood went direct (connected to $ip)"
done
wait "${floods[@]}"
# quor held still while the flood goes on: the UDP queue fills and drops,
# and once quor runs again it says so (the kernel counts those drops).
floods=()
for _ in 1 2; do C "$work/bin/udpecho" "$work/flood.py" 4 & floods+=($!); done
sleep 0.5
kill -STOP "$pid"; sleep 3; kill -CONT "$pid"
wait "${floods[@]}"
dropped=$(C awk '$1 == 5131 || $1 == 5132 { n += $6 + $7 } END { print n + 0 }' /proc/net/netfilter/nfnetlink_queue)
[ "${dropped:-0}" -gt 0 ] || fail "the queue dropped nothing while quor was stopped"
# New TCP connections wait in a queue of their own, which the flood of UDP
# flows did not fill.
tcp_dropped=$(C awk '$1 == 5131 { print $6 + $7 }' /proc/net/netfilter/nfnetlink_queue)
[ "$tcp_dropped" = 0 ] || fail "the UDP flood made the TCP queue drop $tcp_dropped packets"
for _ in $(seq 100); do grep -q "\[Divert\] packet queue overflowed" "$log" && break; sleep 0.1; done
grep -q "\[Divert\] packet queue overflowed: [0-9]* new flow(s) dropped before a decision" "$log" ||
  fail "the queue dropped $dropped packets and nothing said so"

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

# Rules changed at run time: wget added, then removed again.
r=$(ctl divert.rules.add '{"include":[{"kind":"name","value":"wget"},{"kind":"name-regex","value":"("},"x"]}')
[[ "$r" == *'"include": 1'* && "$r" == *'"reason": "invalid regex"'* && "$r" == *'"totalInclude": 4'* ]] ||
  fail "divert.rules.add: $r"
C wget -q -T 10 -O /dev/null http://web.test/page.bin || fail "wget after its rule was added"
grep -q "(wget) --> web.test:80" "$log" || fail "wget not diverted after divert.rules.add"
r=$(ctl divert.rules.remove '{"include":[{"kind":"name","value":"wget"}]}')
[[ "$r" == *'"include": 1'* && "$r" == *'"totalInclude": 3'* ]] || fail "divert.rules.remove: $r"
n=$(grep -c "(wget) --> web.test:80" "$log")
C wget -q -T 10 -O /dev/null http://blocked.test/page.bin || fail "wget direct after its rule was removed"
[ "$(grep -c "(wget) --> " "$log")" = "$n" ] || fail "wget still diverted after divert.rules.remove"

# The UDP flow idles out of quor's table (60 s, reclaimed every 30 s) while
# the kernel, which keeps it for 120 s, goes on diverting it by its
# connection mark: the next datagram is decided again and answered.
while [ $(( $(date +%s) - t_first )) -lt 61 ]; do sleep 1; done
reclaims=$(grep -c "\[Divert\] reclaimed [0-9]* idle flow table entries" "$log")
for _ in $(seq 40); do
  [ "$(grep -c "\[Divert\] reclaimed [0-9]* idle flow table entries" "$log")" -gt "$reclaims" ] && break
  sleep 1
done
[ "$(grep -c "\[Divert\] reclaimed [0-9]* idle flow table entries" "$log")" -gt "$reclaims" ] ||
  fail "the idle UDP flow was not reclaimed"
ping after-idle || fail "UDP echo lost after its flow idled out of the table"
grep -q "hijacked UDP 10.211.0.2:[0-9]* → 10.212.0.1:7007 again (pid=[0-9]* udpecho)" "$log" ||
  fail "the idle flow was not decided again"

# Off and on again at run time: the rules are kept, the UDP flow answered.
ctl divert.rules.add '{"include":[{"kind":"name","value":"wget"}]}' >/dev/null
r=$(ctl divert.enable '{"enable":false}')
[ "$r" = '{"enable": false}' ] || fail "divert.enable false: $r"
clean || fail "left after switching diversion off: $(leftovers)"
grep -q "\[Divert\] inbound stopped ([0-9]* in-flight connection(s) closed, 5 rule(s) preserved)" "$log" ||
  fail "stop message"
[ "$(ctl divert.rules.list)" = "error 1002 本次运行没有 divert 线路（非 Windows / 未开 QUOR_ENABLE_DIVERT / [Divert] enable = false），规则未改动" ] ||
  fail "rules editable while diversion is off"
r=$(ctl divert.enable '{"enable":true}')
[ "$r" = '{"enable": true}' ] || fail "divert.enable true: $r"
r=$(ctl divert.rules.list)
[[ "$r" == *'"value": "wget"'* && "$r" == *'"value": "curl"'* ]] || fail "rules not kept across off and on: $r"
ping after-switch || fail "UDP echo lost after diversion was switched off and on"
C wget -q -T 10 -O /dev/null http://web.test/page.bin && [ "$(grep -c "(wget) --> web.test:80" "$log")" -gt "$n" ] ||
  fail "the wget rule not in force after off and on"
ctl divert.rules.remove '{"include":[{"kind":"name","value":"wget"}]}' >/dev/null

# SIGTERM: nothing left.
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
grep -q "\[Divert\] inbound stopped" "$log" || fail "no stop message"
clean || fail "left after SIGTERM: $(leftovers)"

# A restart of quor while the UDP flow lives: the new run decides it again.
netns_quor_start
ping after-restart || fail "UDP echo lost across a restart of quor"
# Its program no longer chosen: quor has the kernel forget the flow (its
# connection tracking entry), so after the datagram in hand the flow is new
# and goes direct instead of being held at the redirect port.
r=$(ctl divert.rules.remove "{\"include\":[{\"kind\":\"path\",\"value\":\"$work/bin/udpecho\"}]}")
[[ "$r" == *'"include": 1'* ]] || fail "removing the UDP client's rule: $r"
# A rules change leaves a flow in the table alone; a switch empties it.
[ "$(ctl divert.enable '{"enable":false}')" = '{"enable": false}' ] && [ "$(ctl divert.enable '{"enable":true}')" = '{"enable": true}' ] ||
  fail "switching diversion off and on"
ping released || true
ping direct || fail "UDP echo lost after its program was no longer chosen"
grep -q "UDP 10.211.0.2:[0-9]* → 10.212.0.1:7007 still diverted by the kernel but no longer chosen, released" "$log" ||
  fail "the flow of a program no longer chosen was not released"

# SIGKILL: the rules stay, but traffic passes while nobody reads the queue;
# the next start removes them even without [Divert], and leaves nothing.
kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=""
clean && fail "SIGKILL left nothing to clean up (rules expected)"
ip=$(C curl -sf --max-time 10 -o /dev/null -w '%{remote_ip}' http://web.test/page.bin) || fail "traffic blocked after a crash"
[ "$ip" = 10.212.0.1 ] || fail "curl not direct after a crash ($ip)"
sed -e '/^\[Divert\]/,/^$/d' -e 's/^dns-server = .*/&\nsocks-listen = 127.0.0.1:1080/' "$work/profile.conf" >"$work/plain.conf"
netns_quor_start "$work/plain.conf"
grep -q "removed rules left by an earlier run" "$log" || fail "leftovers not reported without [Divert]"
clean || fail "leftovers kept by a start without [Divert]: $(leftovers)"
kill -TERM "$pid"; wait "$pid"; pid=""
netns_quor_start
C curl -sf --max-time 10 -o /dev/null http://web.test/page.bin || fail "curl after restart"
kill -TERM "$pid"; wait "$pid"; pid=""
clean || fail "left after SIGKILL and restart: $(leftovers)"
exec 7>&-
echo "ok: divert by name and path, DNS hijack, REJECT, exclude wins, direct programs, IPv6 reset, rules edited and kept across a switch, UDP flow decided again after idling, a switch and a restart, clean after SIGTERM and SIGKILL with and without [Divert]"
