#!/usr/bin/env bash
# Local programs against quor's capture paths, in a client namespace joined
# by a veth pair to a server namespace: a UDP spray from fresh ports at the
# diversion's UDP redirect port; a reload while a rule set downloads, with a
# large cached set beside it; 1,100 UDP flows through the TUN and then a
# fresh one; the TUN device deleted during 16 downloads. For each case, as
# in hostile_inputs_test.sh: quor stays up, says what happened at the
# default log level, DIRECT fetches through its mixed listener meanwhile
# are never held, and its peak memory stays within a bound.
# ctest-label: sanitized
source "$(dirname "$0")/lib/netns_lock.sh"
set -u
CLI="$1"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
source "$LIB/harness.sh"
source "$LIB/netns.sh"
source "$LIB/hostile_probe.sh"
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
need_tools ip iptables-save curl python3 ss

id=$$
QPID=""
trap 'kill -KILL $QPID 2>/dev/null; netns_remove; cleanup' EXIT
netns_pair "qhc$id" "qhs$id" "vhc$id" "vhs$id" 10.231.0
PROBE_NS=$NETNS_C
# The servers sit behind the gateway, so only the capture paths lead there.
S ip addr add 10.232.0.1/32 dev lo
C ip route add default via 10.231.0.1
mkdir -p "$T/run" "$T/bin"
: >"$T/quor.out"

# Server side: a UDP echo, the probe's page, and a web server whose every
# answer is endless. (quor's own connections leave by the egress interface
# while the TUN runs, so the probe's page is not on the client's loopback.)
cat >"$T/servers.py" <<'PY'
import socket, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
def echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.232.0.1", 7001))
    while True:
        d, peer = s.recvfrom(2048); s.sendto(b"echo:" + d, peer)
class Endless(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", str(1 << 34)); self.end_headers()
        chunk = b"x" * 65536
        try:
            while True: self.wfile.write(chunk)
        except OSError:
            pass
    def log_message(self, *a): pass
class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
threading.Thread(target=echo, daemon=True).start()
threading.Thread(target=ThreadingHTTPServer(("10.232.0.1", int(sys.argv[1])), Page).serve_forever, daemon=True).start()
ThreadingHTTPServer(("10.232.0.1", 80), Endless).serve_forever()
PY
PROBE_HOST=10.232.0.1
PROBE_WEB=18080
MIX=17890
SETS=18081
S python3 "$T/servers.py" "$PROBE_WEB" &
PIDS+=($!)
# Client side, on its loopback, rule sets: a large one (which also lets the
# probe through) at once, "a" a byte at a time, "b" at once.
cat >"$T/local_web.py" <<'PY'
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
big = ("IP-CIDR,10.232.0.1/32\n" + "".join("DOMAIN-SUFFIX,host%d.big.test\n" % i for i in range(int(sys.argv[2])))).encode()
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        body = {"/big.list": big, "/b.list": b"DOMAIN-SUFFIX,b.test\n", "/a.list": b"DOMAIN,a.test\n" * 4096}.get(self.path, b"ok")
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        try:
            if self.path == "/a.list":
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1]); self.wfile.flush(); time.sleep(0.05)
            else:
                self.wfile.write(body)
        except OSError:
            pass
    def log_message(self, *a): pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
C python3 "$T/local_web.py" "$SETS" 1500000 &
PIDS+=($!)
for _ in $(seq 100); do C curl -sf -o /dev/null "http://127.0.0.1:$SETS/" && break; sleep 0.2; done
for _ in $(seq 100); do C curl -sf -o /dev/null "http://$PROBE_HOST:$PROBE_WEB/" && break; sleep 0.2; done

# quor_start PROFILE: quor in the client namespace, its output appended to
# $T/quor.out (the case runner reads it); QPID its pid.
quor_start() {
  local from=$(($(wc -l <"$T/quor.out") + 1))
  QUOR_DATA_DIR="$T/data" XDG_RUNTIME_DIR="$T/run" ip netns exec "$NETNS_C" "$CLI" -c "$1" --ctl ctl.sock \
    >>"$T/quor.out" 2>&1 &
  QPID=$!
  wait_log "event loop running" 60 "" "$from" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
  for _ in $(seq 300); do C curl -sf --max-time 2 -o /dev/null -x "http://127.0.0.1:$MIX" "http://$PROBE_HOST:$PROBE_WEB/" && return; sleep 0.1; done
  echo "FAIL quor's mixed listener does not answer"; tail -30 "$T/quor.out"; exit 1
}
quor_stop() {
  kill -TERM "$QPID"
  for _ in $(seq 100); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$QPID" 2>/dev/null && bad "quor ignored SIGTERM for 10 s"
  wait "$QPID" 2>/dev/null
  QPID=""
}
ctl() { python3 "$LIB/ctl_client.py" "$T/run/quor/ctl.sock" "$@"; }
general="[General]
mixed-listen = 127.0.0.1:$MIX
dns-server = 10.231.0.1
proxy-test-url = http://$PROBE_HOST:$PROBE_WEB/
internet-test-url = http://$PROBE_HOST:$PROBE_WEB/"

# A UDP client chosen for diversion: one datagram to the echo, its answer.
cp "$(readlink -f /usr/bin/python3)" "$T/bin/udpecho"
udp_echo() {
  C "$T/bin/udpecho" -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"hi", ("10.232.0.1", 7001))
assert s.recvfrom(100)[0] == b"echo:hi"'
}

# Diversion: a local program sprays datagrams from fresh ports straight at
# the UDP redirect port; none of them can be a diverted flow.
cat >"$T/divert.conf" <<CONF
$general

[Divert]
enable = true
process-path = $T/bin/udpecho

[Rule]
FINAL,DIRECT
CONF
quor_start "$T/divert.conf"
UDPPORT=$(grep -o "\[Divert\] inbound 'divert-in' ready (TCP port [0-9]*, UDP port [0-9]*" "$T/quor.out" | tail -1 | grep -o "[0-9]*$")
[ -n "$UDPPORT" ] || { echo "FAIL no UDP redirect port in the log"; exit 1; }
udp_echo && ok "a chosen program's UDP goes through diversion" || bad "UDP echo through diversion"
spray() {
  C python3 - "$UDPPORT" <<'PY'
import socket, sys
port = int(sys.argv[1])
for i in range(20000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(b"spray %d" % i, ("127.0.0.1", port))
    s.close()
PY
}
run_case divert-spray spray "sent straight to the redirect port refused: loopback traffic is never diverted"
udp_echo && ok "divert-spray: diversion still carries UDP after the spray" || bad "divert-spray: UDP echo lost after the spray"
quor_stop

# A reload while rule set "a" downloads, beside a large set in the cache:
# the reload names "b" instead of "a"; nothing of a's download is left, and
# the large set is neither read again on the loop nor out of force a moment
# (the probe's fetches are let through by it alone). "a" comes in by a
# reload of its own once the large set is in, as a download may take 15 s.
rules() {
  echo "$general"
  echo
  echo "[Rule]"
  echo "RULE-SET,http://127.0.0.1:$SETS/big.list,DIRECT"
  for s in "$@"; do echo "RULE-SET,http://127.0.0.1:$SETS/$s.list,DIRECT"; done
  echo "FINAL,REJECT"
}
rules >"$T/reload.conf"
quor_start "$T/reload.conf"
rules a >"$T/reload.conf"
ctl config.reload >/dev/null
for _ in $(seq 300); do ls "$T/data/rulesets" | grep -q "^a\.list\.tmp" && break; sleep 0.1; done
ls "$T/data/rulesets" | grep -q "^a\.list\.tmp" || bad "rule set a never started downloading"
reload_during_download() {
  rules b >"$T/reload.conf"
  ctl config.reload
}
run_case reload-during-download reload_during_download "[ruleset] 2 rule set(s) ready (1 cached, 1 downloaded, 0 failed)"
left=$(ls "$T/data/rulesets" | grep "\.tmp")
[ -z "$left" ] && ok "reload-during-download: no temporary file left" || bad "reload-during-download: left $left"
quor_stop

# The TUN: 1,100 UDP flows one after another, each answered, and then a
# fresh flow answered at once rather than after old sessions idle out.
cat >"$T/tun.conf" <<CONF
$general

[Tun]
enable = true
auto-route = true

[Rule]
FINAL,DIRECT
CONF
quor_start "$T/tun.conf"
C ip route | grep -q "dev Quor" || bad "no route into the TUN"
flows() {
  C python3 - <<'PY'
import resource, socket
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
socks, answered, lost = [], 0, 0
for i in range(1100):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
    s.sendto(b"%d" % i, ("10.232.0.1", 7001))
    try:
        answered += s.recvfrom(100)[0] == b"echo:%d" % i
    except OSError:
        lost += 1
        if lost == 3:
            break
    socks.append(s)
print("answered %d of 1100" % answered)
f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); f.settimeout(10)
f.sendto(b"fresh", ("10.232.0.1", 7001))
try:
    print("fresh flow answered" if f.recvfrom(100)[0] == b"echo:fresh" else "fresh flow garbled")
except OSError:
    print("fresh flow lost")
PY
}
run_case tun-udp-flows flows "[udpnat] tun-in: session limit 1024 reached, closed"
grep -q "answered 1100 of 1100" "$T/tun-udp-flows.drive" && grep -q "fresh flow answered" "$T/tun-udp-flows.drive" &&
  ok "tun-udp-flows: every flow answered, and a fresh one after them" || bad "tun-udp-flows: $(tr '\n' ' ' <"$T/tun-udp-flows.drive")"

# The TUN device deleted under 16 slow downloads: what it carried is closed,
# connections to the server included, and TUN is no longer running.
established() { S ss -Htn state established '( sport = :80 )' | wc -l; }
curls=()
for i in $(seq 16); do
  C curl -s --limit-rate 20k -o /dev/null --max-time 300 http://10.232.0.1/file &
  curls+=($!)
done
for _ in $(seq 200); do [ "$(established)" -ge 16 ] && break; sleep 0.1; done
[ "$(established)" -ge 16 ] || bad "the 16 downloads did not all reach the server ($(established))"
sleep 2
delete_device() { C ip link del Quor; }
run_case tun-deleted delete_device "[Tun] device Quor was deleted"
for _ in $(seq 150); do [ "$(established)" = 0 ] && break; sleep 0.1; done
[ "$(established)" = 0 ] && ok "tun-deleted: every connection to the server closed" ||
  bad "tun-deleted: $(established) connection(s) to the server still open"
st=$(ctl status)
[[ "$st" == *'"tunEnabled": false'* ]] && ok "tun-deleted: status says TUN is not running" || bad "tun-deleted: status $st"
kill "${curls[@]}" 2>/dev/null
wait "${curls[@]}" 2>/dev/null
quor_stop
grep -q "quor exited" "$T/quor.out" && ok "quor ran its shutdown" || bad "no 'quor exited' line"
[ $fail = 0 ] || tail -60 "$T/quor.out"
exit $fail
