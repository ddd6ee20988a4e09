#!/usr/bin/env bash
# The control channel on its Unix socket: hello, replies by id and the
# errors of a bad frame, one client at a time, peers of another uid refused,
# a download seen and closed through it, traffic events, latency and exit
# address tests against a local page, then core.shutdown.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"

WEB=$(freeport tcp); MIX=$(freeport tcp)
mkdir -p "$T/www" "$T/run"
head -c 30000000 /dev/urandom >"$T/www/big.bin"
printf 'fl=1\nip=203.0.113.7\nts=1\nloc=nl\n' >"$T/www/trace"
/usr/bin/python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
waitport "$WEB" || { echo "FAIL web server did not start"; exit 1; }

# Two SOCKS5 servers behind a select group; b's outgoing connections come
# from 127.0.0.2, so the web server's log tells which one carried a request.
SA=$(freeport tcp); SB=$(freeport tcp); WEB3=$(freeport tcp)
microsocks -i 127.0.0.1 -p "$SA" -u alice -P s3cret >/dev/null 2>&1 &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$SB" -b 127.0.0.2 >/dev/null 2>&1 &
PIDS+=($!)
/usr/bin/python3 -m http.server --bind 127.0.0.3 "$WEB3" --directory "$T/www" >"$T/web3.log" 2>&1 &
PIDS+=($!)
waitport "$SA" && waitport "$SB" || { echo "FAIL microsocks did not start"; exit 1; }

cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:9
proxy-test-url = http://127.0.0.1:$WEB/trace
internet-test-url = http://127.0.0.1:$WEB/trace

[Proxy]
a = socks5, 127.0.0.1, $SA, username=alice, password=s3cret
b = socks5, 127.0.0.1, $SB

[Proxy Group]
sel = select, a, b

[Rule]
IP-CIDR,127.0.0.3/32,sel
FINAL,DIRECT
CONF

# A bare name lives in the private runtime folder.
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
SOCK="$T/run/quor/ctl.sock"
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
[ "$(stat -c %a "$T/run/quor")" = "700" ] && ok "runtime folder 0700" || bad "runtime folder $(stat -c %a "$T/run/quor")"
[ "$(stat -c %a "$SOCK")" = "600" ] && ok "socket 0600" || bad "socket $(stat -c %a "$SOCK")"

PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$MIX" "$WEB" "$WEB3" "$T" <<'PY' || fail=1
import json, subprocess, sys, time
from ctl_client import Ctl

sock, mix, web, web3, tmp = sys.argv[1:6]
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

c = Ctl(sock)
hello = c.recv()
check(hello.get("event") == "hello" and hello["data"]["app"] == "quor" and hello["data"]["protocol"] == 2
      and hello["data"]["version"] == "quor-0.1", "hello first: %s" % hello)

c.send({"id": 7, "method": "status"})
r = c.recv()
check(r["id"] == 7 and r["ok"] and r["data"]["mode"] == "rule", "status answered by id: %s" % r)
c.send({"id": 5})
r = c.recv()
check(r == {"id": 5, "ok": False, "error": {"code": 1000, "message": "缺少 method"}}, "missing method: %s" % r)
c.send({"id": -1, "method": "no.such"})
r = c.recv()
check(r["id"] == 0 and r["error"]["code"] == 1001 and r["error"]["message"] == "未知 method: no.such",
      "unknown method: %s" % r)

# One client at a time: a second one is closed without a hello.
c2 = Ctl(sock)
check(c2.recv() is None, "second client refused while one is connected")
c2.close()
r = c.call("status")
check(r["ok"], "first client still served")

# A download through quor shows up, reports traffic and is closed by id.
curl = subprocess.Popen(["curl", "-s", "--limit-rate", "2M", "--proxy", "socks5h://127.0.0.1:" + mix,
                         "-o", "/dev/null", "http://127.0.0.1:%s/big.bin" % web])
conn = None
for _ in range(50):
    conns = c.call("connections.list")["data"]["connections"]
    conn = next((x for x in conns if x["dst"].endswith(":" + web)), None)
    if conn:
        break
    time.sleep(0.1)
check(conn is not None and conn["outbound"] == "DIRECT", "connections.list shows the download: %s" % conn)
c.call("traffic.subscribe", {"intervalMs": 200})
c.call("traffic.unsubscribe")
c.call("traffic.subscribe", {"intervalMs": 200})
rates = []
start = time.time()
while time.time() - start < 2.0:
    rates.append(c.event("traffic", 3)["data"]["downBps"])
# One chain of 200 ms gives about 10 events in 2 s, two chains about 20.
check(len(rates) <= 13, "resubscribing keeps one timer chain: %d events in 2 s" % len(rates))
# curl's rate limit reads in bursts and then pauses for seconds.
while max(rates) == 0 and time.time() - start < 10.0:
    rates.append(c.event("traffic", 3)["data"]["downBps"])
check(max(rates) > 0, "traffic events report a rate: %s" % rates)
c.call("traffic.unsubscribe")
if conn:
    r = c.call("connections.close", {"id": conn["id"]})
    check(r["ok"], "connections.close: %s" % r)
try:
    rc = curl.wait(10)
except subprocess.TimeoutExpired:
    curl.kill()
    rc = None
check(rc not in (0, None), "closing the connection breaks curl (exit %s)" % rc)
r = c.call("connections.close", {"id": 999999})
check(r["error"]["code"] == 1004, "closing an unknown id: %s" % r)

r = c.call("proxies.delay", {"name": "DIRECT"})
check(r["ok"] and r["data"]["delayMs"] >= 0, "latency of DIRECT: %s" % r)
r = c.call("proxies.egress", {"name": "DIRECT", "url": "http://127.0.0.1:%s/trace" % web})
check(r["ok"] and r["data"]["ip"] == "203.0.113.7" and r["data"]["country"] == "NL"
      and r["data"]["countrySource"] == "api", "egress probe: %s" % r)
r = c.call("proxies.select", {"group": "DIRECT", "member": "x"})
check(r["error"]["code"] == 1000, "selecting in a plain policy: %s" % r)
# Selecting a member moves new requests and is saved at once.
def via_sel(n):
    before = open(tmp + "/web3.log").read().count("GET /trace")
    subprocess.run(["curl", "-sf", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + mix, "-o", "/dev/null",
                    "http://127.0.0.3:%s/trace" % web3])
    for _ in range(20):
        lines = [l for l in open(tmp + "/web3.log").read().splitlines() if "GET /trace" in l]
        if len(lines) > before:
            return lines[-1].split()[0]
        time.sleep(0.05)
    return None
check(via_sel(1) == "127.0.0.1", "select group starts on a")
r = c.call("proxies.select", {"group": "sel", "member": "b"})
check(r["ok"], "proxies.select sel b: %s" % r)
try:
    state = json.load(open(tmp + "/data/state/state.json"))
except Exception as e:
    state = {"error": str(e)}
check(state.get("select", {}).get("sel") == "b", "choice in state.json at once: %s" % state)
check(via_sel(2) == "127.0.0.2", "new requests go through b")
r = c.call("proxies.select", {"group": "sel", "member": "nope"})
check(r["error"]["code"] == 1004, "unknown member: %s" % r)
groups = c.call("proxies.list")["data"]["groups"]
g = next((x for x in groups if x["name"] == "sel"), None)
check(g is not None and g["now"] == "b" and g["members"] == ["a", "b"] and g["selectable"], "proxies.list group: %s" % g)
# A group latency test reports each member as an event, then all of them.
r = c.call("proxies.groupDelay", {"group": "sel", "timeoutMs": 5000})
ev = [e["data"] for e in c.events if e.get("event") == "group.delay"]
check(r["ok"] and sorted(r["data"]["delays"]) == ["a", "b"] and r["data"]["cancelled"] is False,
      "proxies.groupDelay answers every member: %s" % r)
check(sorted(e["member"] for e in ev) == ["a", "b"] and all(e["group"] == "sel" for e in ev),
      "group.delay event per member: %s" % ev)
r = c.call("proxies.groupDelay", {"group": "a"})
check(r["error"]["code"] == 1004, "groupDelay of a plain proxy: %s" % r)
r = c.call("proxies.groupDelay.cancel", {"group": "sel"})
check(r["ok"] and r["data"]["cancelled"] is False, "cancel with nothing running: %s" % r)
r = c.call("proxies.get", {"name": "a"})
check(r["ok"] and r["data"]["params"].get("password") == "***" and r["data"]["params"].get("username") == "alice"
      and "s3cret" not in json.dumps(r), "proxies.get masks the password: %s" % r)

r = c.call("config.reload", {"path": "/etc/passwd"})
check(not r["ok"], "reload of another path refused: %s" % r)

# Frames for a client that left never reach the next one.
c.send({"id": 41, "method": "proxies.delay", "params": {"name": "DIRECT"}})
c.close()
time.sleep(0.5)
c = Ctl(sock)
first = c.recv()
check(first.get("event") == "hello", "a new client gets its hello first: %s" % first)
r = c.call("status")
check(r["ok"] and not any(e.get("id") == 41 for e in c.events), "no reply of the old client delivered")

# An oversized length prefix closes the connection at once.
c.send_raw(b"\x01\x00\x40\x00")
check(c.recv() is None, "length 4194305 closes the connection")
c.close()
sys.exit(1 if failed else 0)
PY

# A peer running as another user is refused even when it can reach the socket.
chmod 711 "$T" "$T/run" "$T/run/quor"; chmod 666 "$SOCK"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(3); s.connect(sys.argv[1])
print(len(s.recv(100)))' "$SOCK" 2>&1)
[ "$out" = "0" ] && ok "peer of another uid refused" || bad "peer of another uid got: $out"
grep -q "refused a client running as uid 65534" "$T/quor.out" && ok "refusal logged" || bad "refusal not logged"
chmod 700 "$T"

# core.shutdown: the reply, then a clean exit within about a second.
PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" <<'PY' || fail=1
import sys
from ctl_client import Ctl
c = Ctl(sys.argv[1])
c.recv()
r = c.call("core.shutdown")
print(("ok" if r["ok"] else "FAIL") + " core.shutdown replied")
sys.exit(0 if r["ok"] else 1)
PY
for _ in $(seq 30); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$QPID" 2>/dev/null; then
  bad "quor still running 1.5 s after core.shutdown"
else
  wait "$QPID"; rc=$?
  [ "$rc" = "0" ] && ok "exit 0 after core.shutdown" || bad "exit $rc after core.shutdown"
fi
[ ! -e "$SOCK" ] && ok "socket file removed" || bad "socket file left behind"
[ "$fail" = 0 ] || { echo "--- quor output"; tail -40 "$T/quor.out"; }
exit $fail
