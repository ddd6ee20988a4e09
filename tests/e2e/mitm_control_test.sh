#!/usr/bin/env bash
# MITM driven over the control channel and the HTTP API: status, the CA
# (certificate, PKCS#12 export, regeneration), a HAR capture with a count
# limit of 3 ended by its limit and pushed as an event, an empty capture,
# the request history with ascending ids, and the API's CA download and
# HTTPS diagnostics, all against nginx over TLS.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/tls_site.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools openssl nginx dnsmasq dig curl python3

dns_start
tls_certs
API=$(freeport)
tls_site_pages
head -c 4096 /dev/urandom >"$T/www/r.bin"
tls_site_start "    gzip on;
    gzip_min_length 1;
    gzip_types text/plain;"

GENERAL="api-listen = 127.0.0.1:$API" MITM_CTL=1 mitm_quor_start "$NGS" "[Header Rewrite]
http-response /a\\.txt header-add X-Quor-Mitm yes"
waitport "$API" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$HTTPP" "$API" "$NGS" "$T" "$QUOR_DATA_DIR" <<'PY' || fail=1
import base64, gzip, json, os, stat, subprocess, sys, urllib.request
from ctl_client import Ctl

sock, httpp, api, ngs, tmp, data = sys.argv[1:7]
origin = "https://tls.via.test:%s" % ngs
ca_file = os.path.join(data, "state", "mitm", "ca.crt")
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

def curl(*paths, extra=()):
    urls = [origin + p for p in paths]
    return subprocess.run(["curl", "-s", "--max-time", "30", "--proxy", "http://127.0.0.1:" + httpp,
                           "--cacert", ca_file, *extra, *urls], capture_output=True).stdout

def api_get(path):
    with urllib.request.urlopen("http://127.0.0.1:%s%s" % (api, path), timeout=10) as r:
        return r.status, dict(r.headers), r.read()

def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)

c = Ctl(sock)
check(c.recv().get("event") == "hello", "hello")

s = c.call("mitm.status")["data"]
check(s["enabled"] and s["hostnames"] == 1 and s["headerRewrites"] == 1 and len(s["caFingerprint"]) > 0
      and s["skipped"] == [] and s["skipServerCertVerify"] is False, "mitm.status: %s" % s)
r = c.call("mitm.nope")
check(r["error"] == {"code": 1001, "message": "未知方法 mitm.nope"}, "unknown mitm. name: %s" % r)

cert = c.call("mitm.ca.cert")["data"]
check(cert["pem"] == open(ca_file).read() and
      base64.b64decode(cert["der"]) == subprocess.run(["openssl", "x509", "-in", ca_file, "-outform", "DER"],
                                                     capture_output=True).stdout,
      "mitm.ca.cert gives the CA file as PEM and DER")
st, heads, body = api_get("/mitm/ca.crt")
check(st == 200 and body.decode() == cert["pem"] and heads.get("Content-Type") == "application/x-x509-ca-cert"
      and heads.get("Content-Disposition") == 'attachment; filename="quor-mitm-ca.crt"'
      and heads.get("Cache-Control") == "no-store", "GET /mitm/ca.crt: %s %s" % (st, heads))

r = c.call("mitm.ca.export", {"passphrase": ""})
check(r["error"] == {"code": 1000, "message": "缺少 passphrase（非空字符串）"}, "export without passphrase: %s" % r)
p12 = c.call("mitm.ca.export", {"passphrase": "pw-1"})["data"]["p12"]
open(tmp + "/ca.p12", "wb").write(base64.b64decode(p12))
out = subprocess.run(["openssl", "pkcs12", "-in", tmp + "/ca.p12", "-passin", "pass:pw-1", "-nodes"],
                     capture_output=True, text=True).stdout
check("Quor MITM CA" in out and "PRIVATE KEY" in out, "the PKCS#12 export opens with its passphrase")
r = c.call("mitm.ca.import", {"certPem": 1})
check(r["error"] == {"code": 1000, "message": "缺少 certPem / keyPem 字符串"}, "import without texts: %s" % r)
r = c.call("mitm.ca.import", {"certPem": "", "keyPem": ""})
check(not r["ok"] and r["error"]["code"] == 1000, "import of empty texts is refused by the handler: %s" % r)

r = c.call("mitm.capture.stop")
check(r["error"] == {"code": 1004, "message": "没有在进行的抓包"}, "stop without a capture: %s" % r)
r = c.call("mitm.capture.start", {"countLimit": -1})
check(r["error"]["code"] == 1000, "negative limit refused: %s" % r)

# A capture of at most three exchanges, ended by its limit.
r = c.call("mitm.capture.start", {"countLimit": 3})
path = r["data"]["path"]
check(r["ok"] and path.endswith(".har"), "capture started: %s" % r)
st = c.call("mitm.capture.status")["data"]
check(st["active"] and st["path"] == path and st["entries"] == 0, "capture status while running: %s" % st)
check(curl("/g.txt", extra=["--compressed"]).decode().startswith("hello world"), "gzip page fetched")
curl("/r.bin", "/a.txt", "/b.txt")
done = c.event("mitm.capture.done", timeout=10)["data"]
check(done["path"] == path and done["entries"] == 3 and done["reason"] == "count" and done["bytes"] > 0,
      "capture.done pushed at the count limit: %s" % done)
check(subprocess.run([sys.executable, "-m", "json.tool", path], capture_output=True).returncode == 0,
      "json.tool accepts the HAR")
har = json.load(open(path))
entries = har["log"]["entries"]
check(len(entries) == 3, "three entries")
g = entries[0]["response"]["content"]
check(g.get("text", "").startswith("hello world") and "encoding" not in g, "gzip body stored decoded")
b = entries[1]["response"]["content"]
check(b.get("encoding") == "base64" and base64.b64decode(b["text"]) == open(tmp + "/www/r.bin", "rb").read(),
      "binary body stored as base64")
check(mode(path) == 0o600 and mode(os.path.dirname(path)) == 0o700, "HAR 0600 in a 0700 folder")

# An empty capture is a valid file with no entries.
path2 = c.call("mitm.capture.start", {})["data"]["path"]
r = c.call("mitm.capture.stop")["data"]
check(r["path"] == path2 and r["entries"] == 0, "empty capture stopped: %s" % r)
# The answer comes at once; the file is whole when capture.done says so.
d2 = c.event("mitm.capture.done", timeout=10)["data"]
check(d2["path"] == path2 and d2["reason"] == "stopped", "capture.done pushed after the stop: %s" % d2)
check(json.load(open(path2))["log"]["entries"] == [], "empty capture holds no entry")

# History: ascending ids, after and limit.
q = c.call("mitm.requests")["data"]
ids = [x["id"] for x in q["requests"]]
check(len(ids) == 4 and ids == sorted(ids) and q["lastId"] == ids[-1], "history ascending: %s" % ids)
a = next(x for x in q["requests"] if x["url"] == origin + "/a.txt")
check(a["method"] == "GET" and a["status"] == 200 and a["outbound"] == "DIRECT" and a["inbound"] == "http-in"
      and ["X-Quor-Mitm", "yes"] in a["respHeaders"] and a["respBytes"] == 7, "one record: %s" % a)
q2 = c.call("mitm.requests", {"after": ids[0], "limit": 2})["data"]
check([x["id"] for x in q2["requests"]] == ids[1:3], "after and limit: %s" % q2)

st, _, body = api_get("/diagnostics/https")
d = json.loads(body)
check(st == 200 and d["available"] and d["enabled"] and d["effectiveHosts"] == "tls.via.test:" + ngs
      and d["ruleCount"] == 1 and d["fingerprint"] == s["caFingerprint"] and len(d["requests"]) == 4
      and d["requests"][0]["host"] == "tls.via.test:" + ngs and d["requests"][0]["https"] is True,
      "GET /diagnostics/https: %s" % d)
cid = a["connId"]
st, _, body = api_get("/diagnostics/connections/%d" % cid)
d = json.loads(body)
check(st == 200 and [x["id"] for x in d["requests"]] == [x["id"] for x in q["requests"] if x["connId"] == cid]
      and all(e["cat"] != "MITM" for e in d["events"]), "connection diagnostics list its MITM requests")

check(c.call("mitm.requests.clear")["ok"] and c.call("mitm.requests")["data"]["requests"] == [],
      "history cleared")
check(c.call("mitm.skip.clear")["data"] == {}, "skip list cleared")

old = open(ca_file).read()
r = c.call("mitm.ca.regenerate")["data"]
check(r["pem"] != old and r["pem"] == open(ca_file).read()
      and mode(os.path.join(data, "state", "mitm", "ca.key")) == 0o600, "regenerated CA replaces the pair")
check(curl("/b.txt") == b"page B\n", "the new CA decrypts at once")
sys.exit(1 if failed else 0)
PY
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
