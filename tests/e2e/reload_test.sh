#!/usr/bin/env bash
# Reload through the control channel while a download runs through a select
# group's member: the download keeps going to the same sha256, a new rule
# applies to new connections, the group keeps its selection, a changed
# member's server takes new connections, the same file again is "unchanged",
# a profile that fails validation or names a missing policy in a rule
# changes nothing, and a start-up-only setting is reported as needing a
# restart; the configuration check reports each stage's problems without
# touching the running state.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools microsocks nginx dnsmasq dig curl

web_start 100
dns_start
# Each SOCKS5 server connects out from its own address, so nginx's access
# log tells which one carried a request.
SA=$(freeport); SB=$(freeport); SC=$(freeport)
microsocks -i 127.0.0.1 -p "$SA" >/dev/null 2>&1 &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$SB" -b 127.0.0.2 >/dev/null 2>&1 &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$SC" -b 127.0.0.3 >/dev/null 2>&1 &
PIDS+=($!)
WEB4=$(freeport)
/usr/bin/python3 -m http.server --bind 127.0.0.4 "$WEB4" --directory "$T/www" >/dev/null 2>&1 &
PIDS+=($!)
waitport "$SA" && waitport "$SB" && waitport "$SC" || { echo "FAIL microsocks did not start"; exit 1; }
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.4:$WEB4/" && break; sleep 0.05; done

MIX=$(freeport)
# profile MIXED_PORT B_PORT EXTRA_PROXY EXTRA_RULE
profile() {
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
mixed-listen = 127.0.0.1:$1
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Proxy]
a = socks5, 127.0.0.1, $SA
b = socks5, 127.0.0.1, $2
$3

[Proxy Group]
sel = select, a, b

[Rule]
$4
FINAL,sel
CONF
}
profile "$MIX" "$SB" "" ""
mkdir -p "$T/run"
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
SOCK="$T/run/quor/ctl.sock"
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

export T MIX WEB WEB4 SA SB SC DNSQ BIGSUM
PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" <<'PY' || fail=1
import hashlib, os, subprocess, sys, time
from ctl_client import Ctl

sock = sys.argv[1]
T, MIX, WEB = os.environ["T"], os.environ["MIX"], os.environ["WEB"]
SA, SB, SC, DNSQ = os.environ["SA"], os.environ["SB"], os.environ["SC"], os.environ["DNSQ"]
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

def write_profile(mixed, b_port, extra_proxy="", extra_rule="", extra_group=""):
    text = ("[General]\nloglevel = info\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:%s\n"
            "proxy-test-url = http://127.0.0.1:%s/\ninternet-test-url = http://127.0.0.1:%s/\n\n"
            "[Proxy]\na = socks5, 127.0.0.1, %s\nb = socks5, 127.0.0.1, %s\n%s\n\n"
            "[Proxy Group]\nsel = select, a, b\n%s\n\n[Rule]\n%s\nFINAL,sel\n"
            % (mixed, DNSQ, WEB, WEB, SA, b_port, extra_proxy, extra_group, extra_rule))
    with open(os.path.join(T, "quor.conf"), "w") as f:
        f.write(text)

def last_source(before):
    """The client address of the first access-log line after `before` lines."""
    for _ in range(40):
        lines = open(os.path.join(T, "nginx", "access.log")).read().splitlines()
        if len(lines) > before:
            return lines[before].split()[0]
        time.sleep(0.05)
    return None

def fetch(host, path="/"):
    before = len(open(os.path.join(T, "nginx", "access.log")).read().splitlines())
    rc = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--proxy",
                         "socks5h://127.0.0.1:" + MIX, "http://%s:%s%s" % (host, WEB, path)]).returncode
    return rc, (last_source(before) if rc == 0 else None)

def other_ok():
    """The second web server on 127.0.0.4, which the added rule rejects."""
    return subprocess.run(["curl", "-sf", "-o", "/dev/null", "--max-time", "10", "--proxy",
                           "socks5h://127.0.0.1:" + MIX, "http://127.0.0.4:%s/" % os.environ["WEB4"]]).returncode == 0

c = Ctl(sock)
c.recv()
check(c.call("proxies.select", {"group": "sel", "member": "b"})["ok"], "select b")
check(other_ok(), "the second web server answers before the reload")
check(fetch("127.0.0.1")[1] == "127.0.0.2", "requests go through b before the reload")

got = os.path.join(T, "got")
dl = subprocess.Popen(["curl", "-sf", "--limit-rate", "8M", "--proxy", "socks5h://127.0.0.1:" + MIX,
                       "-o", got, "http://127.0.0.1:%s/big.bin" % WEB])
time.sleep(1.5)
write_profile(MIX, SB, "c = socks5, 127.0.0.1, " + SC, "IP-CIDR,127.0.0.4/32,REJECT")
r = c.call("config.reload", {})
check(r["ok"] and "rule" in r["data"]["applied"] and "proxy" in r["data"]["applied"]
      and r["data"]["proxies"]["added"] == 1 and r["data"]["needRestart"] == [], "reload adds a rule and a proxy: %s" % r)
check(dl.poll() is None, "the download is still running after the reload")
check(not other_ok(), "the new rule applies to a new connection")
check(fetch("127.0.0.1")[1] == "127.0.0.2", "the group kept its selection")
dl.wait(timeout=60)
digest = hashlib.sha256(open(got, "rb").read()).hexdigest() if os.path.exists(got) else ""
check(dl.returncode == 0 and digest == os.environ["BIGSUM"], "download ended with the same sha256 (rc=%s)" % dl.returncode)

r = c.call("config.reload", {})
check(r["ok"] and r["data"]["unchanged"] and r["data"]["applied"] == [], "same file again: unchanged: %s" % r)

# b now points at the third server: new connections use it.
write_profile(MIX, SC, "c = socks5, 127.0.0.1, " + SC, "IP-CIDR,127.0.0.4/32,REJECT")
r = c.call("config.reload", {})
check(r["ok"] and r["data"]["proxies"]["changed"] == 1 and "proxy" in r["data"]["applied"],
      "changed member server: %s" % r)
check(fetch("127.0.0.1")[1] == "127.0.0.3", "new connections use the changed member's new server")

# A profile that fails validation changes nothing.
write_profile(MIX, SB, "", "", "x = select, y\ny = select, x")
r = c.call("config.reload", {})
check(not r["ok"] and r["error"]["message"], "a profile with a group cycle is refused: %s" % r)
check(not other_ok() and fetch("127.0.0.1")[1] == "127.0.0.3",
      "after the refused reload the old rules and servers are in force")

# So does a rule of the profile naming a group that does not exist.
write_profile(MIX, SB, "", "DOMAIN,x.test,NoGroup")
r = c.call("config.reload", {})
where = os.path.join(T, "quor.conf") + ":18 [Rule] "
check(not r["ok"] and r["error"]["message"] == where + "unknown or invalid policy: NoGroup",
      "a rule naming a missing group is refused at its line: %s" % r)
check(not other_ok() and fetch("127.0.0.1")[1] == "127.0.0.3",
      "after the refused rule the old rules and servers are in force")

# A start-up-only setting: reported, not applied.
write_profile(str(int(MIX) + 1), SC, "c = socks5, 127.0.0.1, " + SC, "IP-CIDR,127.0.0.4/32,REJECT")
r = c.call("config.reload", {})
check(r["ok"] and r["data"]["applied"] == [] and r["data"]["needRestart"] == ["general.mixed-listen"],
      "listener change needs a restart: %s" % r)
check(fetch("127.0.0.1")[1] == "127.0.0.3", "the running listener still serves")

# The configuration check: one fault per stage, nothing applied.
text = """[General]
mixed-listen = 127.0.0.1:%s
dns-server = 127.0.0.1:%s
proxy-test-url = http://127.0.0.1:%s/

[Proxy]
a = socks5, 127.0.0.1, %s
broken = ss, 127.0.0.1, 8388, encrypt-method=no-such-cipher, password=x
chained = socks5, 127.0.0.1, %s, underlying-proxy=broken

[Proxy Override]
ghost = port=1

[Proxy Group]
sel = select, a, chained, nobody

[Rule]
DOMAIN,x.test,Missing
FINAL,sel

[MITM]
hostname = ok.test, h:0

[URL Rewrite]
^https://r404\\. _ reject
^https://x\\. _ no-such-action
"""  % (MIX, DNSQ, WEB, SA, SB)
r = c.call("config.validate", {"text": text})
d = r.get("data", {})
def has(kind, stage, name=None, part=None):
    return any(i["stage"] == stage and (name is None or i["name"] == name) and (part is None or part in i["reason"])
               for i in d.get(kind, []))
check(r["ok"] and not d["ok"], "a profile with faults does not pass: %s" % r)
check(has("warnings", "override", "ghost"), "unmatched override target warned")
check(has("errors", "proxy", "broken"), "unbuildable proxy is an error")
check(has("errors", "proxy", "chained", "前置代理 'broken'"), "proxy over an unbuildable underlying proxy")
check(has("warnings", "group", "sel", "成员 'nobody'"), "missing group member warned")
check(has("errors", "rule", "Missing", "DOMAIN,x.test"), "rule naming a missing policy")
check(has("errors", "mitm", "[MITM] hostname", "h:0"), "refused MITM host name")
check(has("errors", "mitm", "[URL Rewrite] #2", "no-such-action") and not has("errors", "mitm", "[URL Rewrite] #1"),
      "refused second URL rewrite line")
check(d.get("proxies") == 2 and d.get("rules", 0) >= 1, "counts: %s" % {k: d.get(k) for k in ("proxies", "groups", "rules")})
r = c.call("config.validate", {"text": "[Proxy Group]\nx = select, y\ny = select, x\n"})
check(r["ok"] and not r["data"]["ok"] and r["data"]["errors"][0]["stage"] == "group", "group cycle: %s" % r)
r = c.call("config.validate", {"text": open(os.path.join(T, "quor.conf")).read()})
check(r["ok"] and r["data"]["ok"] and r["data"]["errors"] == [], "the running profile passes: %s" % r)
check(fetch("127.0.0.1")[1] == "127.0.0.3", "the check changed nothing that runs")

# Modules: listed, previewed without applying, set with a reload.
os.makedirs(os.path.join(T, "modules"), exist_ok=True)
with open(os.path.join(T, "modules", "debug.modules"), "w") as f:
    f.write("#!name=Debug logs\n#!desc=more detail\n[General]\nloglevel = debug\n")
r = c.call("modules.list")
check(r["ok"] and {"file": "debug.modules", "name": "Debug logs", "desc": "more detail"} in r["data"]["available"]
      and r["data"]["active"] == [], "modules.list: %s" % r)
r = c.call("modules.preview", {"enabled": ["debug.modules"]})
check(r["ok"] and r["data"]["enabled"] == ["debug.modules"] and r["data"]["applied"] == []
      and any(e["key"] == "loglevel" and e["value"] == "debug" for e in r["data"]["entries"]), "modules.preview: %s" % r)
r = c.call("modules.preview", {"enabled": ["missing.modules"]})
check(not r["ok"] and r["error"]["code"] == 1000, "preview of an unknown module: %s" % r)
r = c.call("modules.set", {})
check(not r["ok"] and r["error"]["message"] == "enabled 必须是按优先级排序的文件名数组", "set without a list: %s" % r)
r = c.call("modules.set", {"enabled": ["debug.modules"]})
check(r["ok"] and "loglevel" in r["data"]["applied"] and r["data"]["active"] == ["debug.modules"]
      and open(os.path.join(T, "quor.conf.module-list")).read().split() == ["debug.modules"], "modules.set: %s" % r)
sys.exit(1 if failed else 0)
PY
grep -qF "[reload] 'general.mixed-listen' changed but requires a kernel restart to take effect" "$T/quor.out" &&
  ok "restart item logged" || bad "restart item not logged"
grep -qF "[reload] config is field-for-field identical to the running config; no changes applied" "$T/quor.out" &&
  ok "unchanged reload logged" || bad "unchanged line not logged"
kill "$QPID" 2>/dev/null
wait "$QPID" 2>/dev/null
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
