#!/usr/bin/env bash
# Every method of the control channel, called on a running quor: one table
# row per call with its params and the key fields of the answer or the error
# code; the run checks at the end that no method was left uncalled. Around
# the table: network.set switching which branch a subnet group uses,
# geoip.lookup and the egress probe's country against GeoIP and ASN
# databases the test writes, https and bare-address egress replies, a live
# connection's notes, and frames and API bodies nested 60000 deep refused
# while quor keeps serving.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools nginx dnsmasq dig microsocks openssl curl perl
perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null || missing "MaxMind::DB::Writer (libmaxmind-db-writer-perl)"

web_start 30
printf 'fl=1\nip=203.0.113.7\nts=1\nloc=nl\n' >"$T/www/trace"
printf '192.0.2.7\n' >"$T/www/addr"
chmod 644 "$T/www/trace" "$T/www/addr"
tls_certs
web_tls_start
dns_start
SB=$(freeport); WEB3=$(freeport); API=$(freeport)
microsocks -i 127.0.0.1 -p "$SB" -b 127.0.0.2 >/dev/null 2>&1 &
PIDS+=($!)
mkdir -p "$T/www3"
echo three >"$T/www3/three"
/usr/bin/python3 -m http.server --bind 127.0.0.3 "$WEB3" --directory "$T/www3" >"$T/web3.log" 2>&1 &
PIDS+=($!)
waitport "$SB" || { echo "FAIL microsocks did not start"; exit 1; }

# A country database and the ASN database beside it.
mkdir -p "$T/geo"
cat >"$T/geo/w.pl" <<'PERL'
use strict;
use MaxMind::DB::Writer::Tree;
my ($file, $kind) = @ARGV;
my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
             autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => "Test-$kind",
  languages => ['en'], description => { en => 'quor test' }, map_key_type_callback => sub { $types{ $_[0] } },
  remove_reserved_networks => 0);
if ($kind eq 'country') {
  $tree->insert_network('192.0.2.0/24', { country => { iso_code => 'JP' } });
} else {
  $tree->insert_network('192.0.2.0/24', { autonomous_system_number => 64500, autonomous_system_organization => 'TEST-NET' });
}
open my $fh, '>:raw', $file or die;
$tree->write_tree($fh);
PERL
perl "$T/geo/w.pl" "$T/geo/country.mmdb" country && perl "$T/geo/w.pl" "$T/geo/GeoLite2-ASN.mmdb" asn ||
  { echo "FAIL cannot write the test databases"; exit 1; }

MIX=$(freeport)
cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:$DNSQ
geoip-db = $T/geo/country.mmdb
ca-file = $T/tls/ca.pem
proxy-test-url = http://127.0.0.1:$WEB/trace
internet-test-url = http://127.0.0.1:$WEB/trace

[Proxy]
b = socks5, 127.0.0.1, $SB
h = http, 127.0.0.1, 9
v = vless, 127.0.0.1, 9, uuid=b831381d-6324-4d53-ad4f-8cda48b30811
d = direct

[Proxy Group]
sel = select, b, d
auto = url-test, d, b, interval=600
net = subnet, SSID:home = b, default = DIRECT

[Rule]
IP-CIDR,127.0.0.3/32,net
FINAL,DIRECT
CONF
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
SOCK="$T/run/quor/ctl.sock"
mkdir -p "$T/run"
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$MIX" "$WEB" "$WEB3" "$NGS" "$API" "$T" <<'PY' || fail=1
import json, re, socket, struct, subprocess, sys, time
from ctl_client import Ctl

sock, mix, web, web3, ngs, api, tmp = sys.argv[1:8]
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

def log_has(text, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        if text in open(tmp + "/quor.out", errors="replace").read():
            return True
        time.sleep(0.1)
    return False

def via_mixed(url, *extra):
    return subprocess.run(["curl", "-sf", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + mix, "-o",
                           "/dev/null", *extra, url]).returncode == 0

def web3_client():
    """The address the last request to the 127.0.0.3 server came from."""
    via_mixed("http://127.0.0.3:%s/three" % web3)
    for _ in range(20):
        lines = [l for l in open(tmp + "/web3.log").read().splitlines() if "GET /three" in l]
        if lines:
            return lines[-1].split()[0]
        time.sleep(0.05)
    return None

c = Ctl(sock)
hello = c.recv()
check(hello["event"] == "hello" and hello["data"].get("features") == ["site-icons"], "hello names its features: %s" % hello)

# A name looked up through quor (for dns.recent and dns.flush) and a slow
# download that stays live (for connections.events).
check(via_mixed("http://x.via.test:%s/trace" % web), "a request by name through quor")
slow = subprocess.Popen(["curl", "-s", "--limit-rate", "1M", "--proxy", "socks5h://127.0.0.1:" + mix, "-o", "/dev/null",
                         "http://127.0.0.1:%s/big.bin" % web])
live = None
for _ in range(50):
    # By its process: the request by name may still be listed while it closes.
    live = next((x for x in c.call("connections.list")["data"]["connections"]
                 if x["dst"].endswith(":" + web) and x.get("pid") == slow.pid), None)
    if live:
        break
    time.sleep(0.1)
check(live is not None, "the slow download is listed")
time.sleep(0.3)

called = set()
def call(method, params=None, timeout=15.0):
    called.add(method)
    return c.call(method, params, timeout)

def ok(pred):
    return lambda r: r.get("ok") is True and pred(r["data"])
def err(code, message=None):
    return lambda r: r.get("ok") is False and r["error"]["code"] == code and (
        message is None or r["error"]["message"] == message)

deep = "[" * 60000 + "]" * 60000
live_id = live["id"] if live else 0
rows = [
    ("status", None, ok(lambda d: d["mode"] == "rule" and d["divertAvailable"] and not d["divertEnabled"]
                        and d["network"] == {"known": False, "type": "", "ssid": "", "bssid": "", "router": ""})),
    ("network.set", {"type": "LAN"}, err(1000, "type 只能是 WIFI / CELLULAR / WIRED")),
    ("network.set", {"ssid": 1, "bssid": 2}, err(1000, "ssid 必须是字符串")),
    ("mode.set", {"mode": "Global"}, err(1000)),
    ("mode.set", {"mode": "direct"}, ok(lambda d: d == {})),
    ("mode.set", {"mode": "rule"}, ok(lambda d: d == {})),
    ("icons.subscribe", None, ok(lambda d: d == {})),
    ("icons.unsubscribe", None, ok(lambda d: d == {})),
    ("icons.get", {"domains": []}, ok(lambda d: d["icons"] == [])),
    ("icons.get", {"domains": "x"}, err(1000)),
    ("icons.clear", None, ok(lambda d: d == {})),
    ("traffic.subscribe", {"intervalMs": 200}, ok(lambda d: d == {})),
    ("traffic.unsubscribe", None, ok(lambda d: d == {})),
    ("connections.list", None, ok(lambda d: any(x["id"] == live_id for x in d["connections"]))),
    ("connections.recent", {"limit": 0}, ok(lambda d: d["seq"] >= 1 and len(d["connections"]) <= 1)),
    ("dns.recent", None, ok(lambda d: any(q["domain"] == "x.via.test" and q.get("path") for q in d["queries"]))),
    ("dns.flush", None, ok(lambda d: d["flushed"] >= 1)),
    ("fakeip.flush", None, ok(lambda d: d["flushed"] == 0)),
    ("connections.events", {"id": live_id},
     ok(lambda d: d["phases"].get("activeMs", 0) > 0 and any(e["cat"] == "Rule" for e in d["events"])
        and d["omitted"] == 0)),
    ("connections.events", {}, err(1000, "缺少 id")),
    ("connections.events", {"id": 999999}, err(1004)),
    ("stats.traffic", {"by": "outbound"}, ok(lambda d: isinstance(d["rows"], list))),
    ("stats.traffic", {"by": "Host"}, err(1000)),
    ("geoip.lookup", {"ip": "192.0.2.7"}, ok(lambda d: d == {"country": "JP", "asn": 64500, "aso": "TEST-NET"})),
    ("geoip.lookup", {"ip": "198.51.100.1"}, ok(lambda d: d == {})),
    ("geoip.lookup", {"ip": "example"}, err(1000, "ip 必须是 IP 字面量")),
    ("connections.close", {"id": 999999}, err(1004, "没有这条连接")),
    ("system.sleep", None, ok(lambda d: d["paused"] is True)),
    ("system.wake", None, ok(lambda d: d["paused"] is False)),
    ("proxies.list", None,
     ok(lambda d: {p["name"]: p["type"] for p in d["proxies"]} == {"DIRECT": "Direct", "REJECT": "Reject",
                                                                    "b": "Socks5", "h": "Unknown", "v": "Vless",
                                                                    "d": "Direct"}
        and {g["name"]: g["type"] for g in d["groups"]}.get("auto") == "URLTest")),
    ("smart.stats", {"group": "sel"}, err(1004, "没有这个 smart 组")),
    ("proxies.select", {"group": "sel", "member": "d"}, ok(lambda d: d == {})),
    ("proxies.select", {"group": "auto", "member": "d"}, err(1000, "该组不支持手工切换")),
    ("script.list", None, ok(lambda d: d["scripts"] == [])),
    ("script.run", {"name": "none"}, err(1004)),
    ("proxies.delay", {"name": "DIRECT"}, ok(lambda d: d["delayMs"] >= 0)),
    ("proxies.delay", {"name": "DIRECT", "timeoutMs": 1e300}, err(1000)),
    ("proxies.egress", {"name": "DIRECT", "url": "http://127.0.0.1:%s/trace" % web},
     ok(lambda d: d["ip"] == "203.0.113.7" and d["country"] == "NL" and d["countrySource"] == "api")),
    ("proxies.egress", {"name": "DIRECT", "url": "http://127.0.0.1:%s/addr" % web},
     ok(lambda d: d["ip"] == "192.0.2.7" and d["country"] == "JP" and d["countrySource"] == "geoip")),
    ("proxies.egress", {"name": "DIRECT", "url": "https://tls.via.test:%s/trace" % ngs},
     ok(lambda d: d["ip"] == "203.0.113.7" and d["status"] == 200)),
    ("proxies.egress", {"name": "DIRECT", "url": "ftp://x"}, err(1000)),
    ("probe.cdn", {"name": "none", "ips": []}, err(1004, "没有这个节点")),
    ("probe.cdn", {"name": "b", "ips": [1]}, err(1000, "ips 只能是字符串")),
    ("proxies.groupDelay", {"group": "sel", "timeoutMs": 5000},
     ok(lambda d: sorted(d["delays"]) == ["b", "d"] and d["cancelled"] is False)),
    ("proxies.groupDelay.cancel", {"group": "sel"}, ok(lambda d: d["cancelled"] is False)),
    ("mitm.status", None, ok(lambda d: d["enabled"] is False and d["skipped"] == [])),
    ("mitm.ca.regenerate", None, ok(lambda d: d["pem"].startswith("-----BEGIN CERTIFICATE-----"))),
    ("mitm.ca.cert", None, ok(lambda d: d["pem"].startswith("-----BEGIN") and len(d["der"]) > 100)),
    ("mitm.ca.export", {"passphrase": ""}, err(1000)),
    ("mitm.ca.export", {"passphrase": "pw"}, ok(lambda d: len(d["p12"]) > 100)),
    ("mitm.ca.import", {"certPem": "x", "keyPem": "y"}, err(1000)),
    ("mitm.skip.clear", None, ok(lambda d: d == {})),
    ("mitm.requests", {"limit": 0}, ok(lambda d: d["requests"] == [] and "lastId" in d)),
    ("mitm.requests.clear", None, ok(lambda d: d == {})),
    ("mitm.capture.start", {"hostnames": "x"}, err(1000)),
    ("mitm.capture.start", {"hostnames": ["cap.test"], "timeLimitMs": 60000}, ok(lambda d: d["path"].endswith(".har"))),
    ("mitm.capture.status", None, ok(lambda d: d["active"] is True and d["hostnames"] == ["cap.test"])),
    ("mitm.capture.stop", None, ok(lambda d: d["entries"] == 0 and d["path"].endswith(".har"))),
    ("mitm.capture.stop", None, err(1004)),
    ("mitm.no.such", None, err(1001)),
    ("tun.enable", {"enable": "true"}, err(1000, "缺少 enable 布尔字段")),
    ("tun.enable", {"enable": False}, ok(lambda d: d == {"enable": False})),
    ("tun.status", None, ok(lambda d: d["enabled"] is False and "ipv6" in d)),
    ("tun.netconfig", None, ok(lambda d: d["address"] != "" and d["mtu"] > 0)),
    ("divert.enable", {}, err(1000, "缺少 enable 布尔字段")),
    ("divert.enable", {"enable": False}, ok(lambda d: d == {"enable": False})),
    ("divert.rules.add", {"include": [{"kind": "name", "value": "curl"}]}, err(1002)),
    ("divert.rules.remove", {"include": []}, err(1002)),
    ("divert.rules.clear", None, err(1002)),
    ("divert.rules.list", None, err(1002)),
    ("providers.list", None, ok(lambda d: d == {"proxies": [], "rules": []})),
    ("providers.update", {"kind": "Rules", "name": "x"}, err(1000)),
    ("providers.update", {"kind": "proxies", "name": "none"}, err(1004)),
    ("config.reload", None, ok(lambda d: d["unchanged"] is True and d["applied"] == [])),
    ("config.validate", {"text": open(tmp + "/quor.conf").read()},
     ok(lambda d: d["ok"] is True and d["proxies"] == 4 and d["groups"] >= 3)),
    ("config.validate", {"text": "x", "path": 5}, err(1000, "path 必须是字符串")),
    ("modules.list", None, ok(lambda d: d["available"] == [] and d["active"] == [])),
    ("modules.preview", {"enabled": []}, ok(lambda d: d["enabled"] == [])),
    ("modules.set", None, err(1000)),
    ("modules.set", {"enabled": []}, ok(lambda d: d["active"] == [])),
    ("proxies.diagnose", {"name": "DIRECT", "test": "tcp"}, ok(lambda d: d["runId"].startswith("diag-"))),
    ("proxies.diagnose", {"name": "none", "test": "tcp"}, err(1004)),
    ("proxies.diagnose.cancel", {"runId": "diag-1"}, ok(lambda d: d == {})),
    ("proxies.get", {"name": "b"}, ok(lambda d: d["type"] == "socks5" and d["server"] == "127.0.0.1"
                                      and d["source"] == "profile" and d["overridden"] == [])),
    ("proxies.get", {"name": "sel"}, err(1000)),
    ("proxies.get", {"name": "DIRECT"}, err(1000)),
    ("proxies.get", {"name": "none"}, err(1004, "没有这个节点：none")),
    ("logs.subscribe", {"level": "debug"}, ok(lambda d: d == {})),
    ("logs.unsubscribe", None, ok(lambda d: d == {})),
    ("no.such", None, err(1001, "未知 method: no.such")),
]
for method, params, expect in rows:
    r = call(method, params)
    shown = json.dumps(params)[:80] if params is not None else ""
    check(expect(r), "%s %s -> %s" % (method, shown, json.dumps(r, ensure_ascii=False)[:300]))

check(log_has("[fake-ip] mapping table flushed: 0 entr(ies)"), "fake-IP flush logged")
done = c.event("diag.done", 20)
check(done["data"]["runId"] == "diag-1", "the diagnose run (cancelled or not) ends with diag.done")
cap = c.event("mitm.capture.done", 10)
check(cap["data"]["entries"] == 0, "the stopped capture ends with its event")

# A frame nested 60000 deep (about 120 KB) is refused with its id, and quor
# keeps serving; so it does after an API body nested as deep.
text = ('{"id":77,"method":"status","params":{"a":' + deep + '}}').encode()
c.send_raw(struct.pack("<I", len(text)) + text)
r = c.recv(10)
check(r is not None and r.get("id") == 77 and r["error"]["code"] == 1000, "deeply nested frame refused: %s" % r)
r = call("status")
check(r["ok"], "still serving after the nested frame")
out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                      "Content-Type: application/json", "--data-binary", "@-",
                      "http://127.0.0.1:%s/proxies/sel" % api], input=deep.encode(), capture_output=True)
check(out.stdout == b"400", "API body nested 60000 deep answered 400 (%s)" % out.stdout)
check(call("status")["ok"], "still serving after the nested API body")

# network.set picks the subnet group's branch: DIRECT by default, b (whose
# connections come from 127.0.0.2) on the network "home".
check(web3_client() == "127.0.0.1", "subnet group on its default before any network is known")
r = call("network.set", {"type": "wifi", "ssid": "home", "bssid": "AA:BB:CC:DD:EE:FF", "router": None})
check(r["ok"], "network.set: %s" % r)
st = call("status")["data"]["network"]
check(st == {"known": True, "type": "WIFI", "ssid": "home", "bssid": "aa:bb:cc:dd:ee:ff", "router": ""},
      "status shows the network: %s" % st)
check(log_has("[network] current network: type=WIFI ssid='home' bssid=aa:bb:cc:dd:ee:ff router=-"), "network change logged")
g = next(x for x in call("proxies.list")["data"]["groups"] if x["name"] == "net")
check(g["now"] == "b", "subnet group now on its SSID branch: %s" % g)
check(web3_client() == "127.0.0.2", "new connections take the SSID branch")
call("network.set", {"type": "cellular"})
check(web3_client() == "127.0.0.1", "another network: back to the default")

# Closing every connection rebuilds the resolvers and re-tests the auto group.
r = call("connections.closeAll")
check(r["ok"] and r["data"]["closed"] >= 1, "connections.closeAll: %s" % r)
check(log_has("[network] re-testing 1 auto group(s) after network change"), "auto group re-tested after closeAll")
slow.wait(10)

r = call("core.shutdown")
check(r["ok"], "core.shutdown")
names = ["status", "network.set", "mode.set", "icons.subscribe", "icons.unsubscribe", "icons.get", "icons.clear",
         "traffic.subscribe", "traffic.unsubscribe", "connections.list", "connections.recent", "dns.flush",
         "fakeip.flush", "dns.recent", "connections.events", "stats.traffic", "geoip.lookup", "connections.close",
         "system.sleep", "system.wake", "connections.closeAll", "proxies.list", "smart.stats", "proxies.select",
         "script.list", "script.run", "proxies.delay", "proxies.egress", "probe.cdn", "proxies.groupDelay",
         "proxies.groupDelay.cancel", "mitm.status", "mitm.ca.cert", "mitm.ca.export", "mitm.ca.regenerate",
         "mitm.ca.import", "mitm.skip.clear", "mitm.requests", "mitm.requests.clear", "mitm.capture.start",
         "mitm.capture.stop", "mitm.capture.status", "tun.enable", "tun.status", "tun.netconfig", "divert.enable",
         "divert.rules.add", "divert.rules.remove", "divert.rules.clear", "divert.rules.list", "providers.list",
         "providers.update", "config.reload", "config.validate", "modules.list", "modules.preview", "modules.set",
         "proxies.diagnose", "proxies.diagnose.cancel", "proxies.get", "logs.subscribe", "logs.unsubscribe",
         "core.shutdown"]
check(len(names) == 63 and not set(names) - called, "every method called: missing %s" % sorted(set(names) - called))
sys.exit(1 if failed else 0)
PY
for _ in $(seq 40); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.05; done
kill -0 "$QPID" 2>/dev/null && bad "quor still running after core.shutdown" || { wait "$QPID"; rc=$?; [ "$rc" = 0 ] && ok "exit 0" || bad "exit $rc"; }
[ "$fail" = 0 ] || { echo "--- quor output"; tail -60 "$T/quor.out"; }
exit $fail
