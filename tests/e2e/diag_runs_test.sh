#!/usr/bin/env bash
# Diagnostics runs over the control channel: a TCP trace of DIRECT and of a
# direct entry against nginx's /generate_204, the UDP test through a group
# that selected an ss-server -u entry to dnsmasq, the NAT test through the
# same entry against stund on two loopback addresses (both servers named by
# host names that dnsmasq resolves), and the refusals (no UDP relay, bad
# test, unknown policy).
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools ss-server nginx dnsmasq dig /usr/sbin/stund

WEB=$(freeport)
mkdir -p "$T/nginx" "$T/run"
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  server { listen 127.0.0.1:$WEB; location = /generate_204 { return 204; } }
}
CONF
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
waitport "$WEB" || { echo "FAIL nginx did not start"; exit 1; }
dns_start
SSP=$(freeport)
ss-server -s 127.0.0.1 -p "$SSP" -k diag-pw -m aes-128-gcm -u >"$T/ss-server.log" 2>&1 &
PIDS+=($!)
waitport "$SSP" || { echo "FAIL ss-server did not listen"; exit 1; }

STUN=$(freeport); STUN2=$(freeport)
/usr/sbin/stund -h 127.0.0.1 -a 127.0.0.2 -p "$STUN" -o "$STUN2" >"$T/stund.log" 2>&1 &
PIDS+=($!)

MIX=$(freeport)
cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/generate_204
internet-test-url = http://127.0.0.1:$WEB/generate_204
diag-dns-server = dns.via.test:$DNSQ
diag-stun-server = stun.via.test:$STUN
diag-speed-host = 127.0.0.1:9

[Proxy]
ss = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=diag-pw
d = direct
h = http, 127.0.0.1, 9

[Proxy Group]
sel = select, ss, d

[Rule]
FINAL,DIRECT
CONF
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
SOCK="$T/run/quor/ctl.sock"
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$WEB" "$DNSQ" "$STUN" "$STUN2" <<'PY' || fail=1
import sys
from ctl_client import Ctl

sock, web, dnsq, stun, stun2 = sys.argv[1:6]
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

c = Ctl(sock)
c.recv()  # hello

def diagnose(params, timeout=20.0):
    r = c.call("proxies.diagnose", params)
    if not r.get("ok"):
        return r, [], None
    run = r["data"]["runId"]
    done = c.event("diag.done", timeout)
    lines = [e["data"] for e in c.events if e["event"] == "diag" and e["data"]["runId"] == run]
    c.events = [e for e in c.events if e["event"] != "diag"]
    return r, lines, done["data"]

url = "http://127.0.0.1:%s/generate_204" % web
r, lines, done = diagnose({"name": "DIRECT", "test": "tcp"})
msgs = [l["msg"] for l in lines]
check(r["data"]["runId"] == "diag-1", "first run id: %s" % r)
check(msgs[:2] == ["Proxy protocol: DIRECT (built-in)", "Requesting %s through DIRECT" % url], "DIRECT prelude: %s" % msgs)
check(any(m.startswith("Connect through DIRECT to %s successfully. HTTP 204. RTT: " % url) for m in msgs), "DIRECT 204 line")
check(done["ok"] and done["result"]["status"] == 204 and "connectMs" in done["result"] and "error" not in done,
      "DIRECT done: %s" % done)
check(msgs[-1] == "[Test Completed]" and lines[-1]["level"] == "ok", "completed line")
check(all(l["tsUs"] > 1600000000000000 for l in lines), "lines stamped in microseconds")

r, lines, done = diagnose({"name": "d", "test": "tcp"})
msgs = [l["msg"] for l in lines]
check(r["data"]["runId"] == "diag-2", "second run id")
check(msgs[0] == "Proxy protocol: direct", "direct entry protocol: %s" % msgs[:3])
check("[Socket] Connecting to 127.0.0.1:%s" % web in msgs, "socket step traced: %s" % msgs)
check(any(m.startswith("[Socket] Connected to address 127.0.0.1:%s in " % web) and m.endswith("bound to lo (127.0.0.1)")
          for m in msgs), "socket connect traced")
check(done["ok"] and done["result"].get("address") == "127.0.0.1:%s" % web and done["result"].get("iface") == "lo",
      "traced address and adapter: %s" % done)

r, lines, done = diagnose({"name": "sel", "test": "udp"})
msgs = [l["msg"] for l in lines]
check(msgs[:2] == ["Policy group 'sel' selected 'ss'", "Proxy protocol: ss"], "group walk: %s" % msgs[:3])
check("[UDP] DNS server dns.via.test is 127.0.0.1:%s" % dnsq in msgs, "DNS server name resolved: %s" % msgs)
check("[UDP] Sent DNS query to 127.0.0.1:%s (attempt 1)" % dnsq in msgs, "query sent to dnsmasq")
check(done["ok"] and done["result"]["address"] == "127.0.0.1:%s" % dnsq and "rttMs" in done["result"],
      "UDP through ss-server: %s / %s" % (done, msgs))

r, lines, done = diagnose({"name": "ss", "test": "nat"})
msgs = [l["msg"] for l in lines]
check("[NAT] STUN server stun.via.test (127.0.0.1:%s)" % stun in msgs, "STUN server name resolved: %s" % msgs)
check("[NAT] Alternate server address: 127.0.0.2:%s" % stun2 in msgs, "stund names its second address: %s" % msgs)
check(done["ok"] and done["result"].get("type") in ("full-cone", "restricted", "port-restricted", "symmetric")
      and done["result"].get("mapped", "").startswith("127.0.0.1:") and ("NAT type: " + done["result"]["type"]) in msgs,
      "NAT verdict and mapped address through ss-server: %s" % done)

r, lines, done = diagnose({"name": "h", "test": "udp"})
check(done and not done["ok"] and done["error"] == "UDP is not supported by this proxy", "http entry relays no UDP: %s" % done)
check("h does not relay UDP" in [l["msg"] for l in lines], "no-UDP line")

r, _, _ = diagnose({"name": "ss", "test": "TCP"})
check(not r["ok"] and r["error"]["code"] == 1000 and r["error"]["message"] == "test 只能是 tcp / udp / nat / download / upload",
      "bad test refused: %s" % r)
r, _, _ = diagnose({"name": "nope", "test": "tcp"})
check(not r["ok"] and r["error"]["code"] == 1004 and r["error"]["message"] == "没有这个节点或组：nope", "unknown name: %s" % r)
r, _, _ = diagnose({"name": "ss", "test": "download", "concurrency": 9})
check(not r["ok"] and r["error"]["message"] == "concurrency 须在 1..8", "concurrency limit: %s" % r)
sys.exit(1 if failed else 0)
PY

kill "$QPID" 2>/dev/null
wait "$QPID" 2>/dev/null
[ "$fail" = 0 ] || { echo "--- quor.out"; tail -50 "$T/quor.out"; }
exit "$fail"
