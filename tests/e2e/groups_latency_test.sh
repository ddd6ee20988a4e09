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
PY=/usr/bin/python3

id=$$
C="qgc$id"; A="qga$id"; B="qgb$id"
T=$(mktemp -d)
chmod 755 "$T"
QPID=""; PIDS=()
fail=0
ok() { echo "ok $1"; }
bad() { echo "FAIL $1"; fail=1; }
cleanup() {
  [ -n "$QPID" ] && kill "$QPID" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$C" "$A" "$B"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$T"
}
trap cleanup EXIT
die() { echo "FAIL $*"; [ -f "$T/quor.out" ] && tail -30 "$T/quor.out"; exit 1; }

for ns in "$C" "$A" "$B"; do ip netns add "$ns" || die "cannot create namespace $ns"; ip netns exec "$ns" ip link set lo up; done
# side NS VETH_C VETH_S SUBNET DELAY NAME
side() {
  ip link add "$2" type veth peer name "$3" || die "veth"
  ip link set "$2" netns "$C"; ip link set "$3" netns "$1"
  ip netns exec "$C" ip addr add "$4.1/24" dev "$2"; ip netns exec "$C" ip link set "$2" up
  ip netns exec "$1" ip addr add "$4.2/24" dev "$3"; ip netns exec "$1" ip link set "$3" up
  # Without netem in the kernel the web server itself answers late.
  local serverDelay=0
  ip netns exec "$C" tc qdisc add dev "$2" root netem delay "$5ms" 2>/dev/null || serverDelay=$5
  # The web server's address exists only inside each server namespace.
  ip netns exec "$1" ip addr add 10.250.0.1/32 dev lo
  mkdir -p "/etc/netns/$1"
  echo "10.250.0.1 auto.test fb.test lb.test rr.test" >"/etc/netns/$1/hosts"
  ip netns exec "$1" "$PY" "$T/web.py" "$6" "$serverDelay" >"$T/web$6.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$1" microsocks -i "$4.2" -p 1080 >/dev/null 2>&1 &
  PIDS+=($!)
  eval "SOCKS$6=\$!"
}
cat >"$T/web.py" <<'PYEOF'
import sys, threading, time, http.server
name, delay = sys.argv[1], float(sys.argv[2]) / 1000
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with lock:
            sys.stdout.write("GET %s\n" % self.path)
            sys.stdout.flush()
        time.sleep(delay)
        body = b"" if self.path == "/gen" else name.encode()
        self.send_response(204 if self.path == "/gen" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    request_queue_size = 128
S(("10.250.0.1", 80), H).serve_forever()
PYEOF
side "$A" "qca$id" "qsa$id" 10.61.1 150 A
side "$B" "qcb$id" "qsb$id" 10.61.2 10 B
ip netns exec "$C" tc qdisc show | grep netem >/dev/null || echo "note: no netem in this kernel; the web servers delay their answers"
for ns in "$A" "$B"; do
  for _ in $(seq 50); do ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/10.250.0.1/80' 2>/dev/null && break; sleep 0.1; done
done

MIX=$(ip netns exec "$C" $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:9
proxy-test-url = http://10.250.0.1/gen
internet-test-url = http://10.250.0.1/gen

[Proxy]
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
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/data" ip netns exec "$C" "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
log_wait() {  # TEXT [SECONDS]
  for _ in $(seq $((${2:-10} * 10))); do grep -qF -- "$1" "$T/quor.out" && return 0; sleep 0.1; done
  return 1
}
get() { ip netns exec "$C" curl -s --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "$@"; }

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
