#!/usr/bin/env bash
# MITM with HTTP/2 on both sides: nghttpd over TLS as the origin (it speaks
# nothing but HTTP/2) and curl speaking HTTP/2 to quor. Two pages over one
# client connection, a 302 URL rewrite, reject-img, Map Local, a response
# header-add, a body rewrite, HEAD, a 404, a client giving up mid-body, POST
# and a 3 MiB upload, eight parallel streams, a HAR capture and the request
# history; POSTs whose bodies are answered locally unread, then an upload,
# on one connection; then a client limited to HTTP/1.1 gets the same; the origin
# stopped gives the 502 text over HTTP/2.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/tls_site.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools openssl nghttpd dnsmasq dig curl python3
curl -V | grep -q HTTP2 || missing "curl with HTTP/2"

dns_start
tls_certs
H2S=$(freeport)
WEB=$(freeport)
tls_site_pages
head -c $((3 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
BIG=$(sha256sum "$T/www/big.bin" | cut -d' ' -f1)
chmod 644 "$T/www"/*
nghttpd -a 127.0.0.1 -d "$T/www" --echo-upload "$H2S" "$T/tls/server.key" "$T/tls/server.pem" \
  >"$T/nghttpd.log" 2>&1 &
H2PID=$!
PIDS+=($H2PID)
python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >/dev/null 2>&1 &
PIDS+=($!)
waitport "$H2S" && waitport "$WEB" || { echo "FAIL origin did not start"; cat "$T/nghttpd.log"; exit 1; }

ORIGIN="https://tls.via.test:$H2S"
MITM_CTL=1 mitm_quor_start "$H2S" "$(mitm_rewrites "$H2S")"

PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$HTTPP" "$H2S" "$T" "$MCA" "$BIG" "$H2PID" <<'PY' || fail=1
import hashlib, json, os, signal, subprocess, sys, time
from ctl_client import Ctl

sock, httpp, h2s, tmp, mca, big, h2pid = sys.argv[1:8]
origin = "https://tls.via.test:%s" % h2s
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

def curl(version, *args):
    return subprocess.run(["curl", "-s", "--max-time", "30", version, "--proxy", "http://127.0.0.1:" + httpp,
                           "--cacert", mca, *args], capture_output=True)

c = Ctl(sock)
c.recv()
path = c.call("mitm.capture.start", {"countLimit": 3})["data"]["path"]

for version in ("--http2", "--http1.1"):
    want = "2" if version == "--http2" else "1.1"
    out = curl(version, "-w", "|%{num_connects}|%{http_code}|%{http_version}\n", "-D", tmp + "/heads",
               origin + "/a.txt", origin + "/b.txt").stdout.decode()
    check(out == "page A\n|1|200|%s\npage B\n|0|200|%s\n" % (want, want),
          "%s: two pages over one client connection: %r" % (version, out))
    check("x-quor-mitm: yes" in open(tmp + "/heads").read().lower(), version + ": header-add on responses")
    out = curl(version, "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", origin + "/old/b.txt?x=1").stdout
    check(out.decode() == "302 %s/b.txt?x=1" % origin, version + ": 302 URL rewrite: %r" % out)
    gif = curl(version, origin + "/x/ad.gif").stdout
    check(len(gif) == 43 and gif.startswith(b"GIF89a"), version + ": reject-img gives the 43-byte GIF")
    r = curl(version, "-D", tmp + "/mh", "-w", "|%{http_code}", origin + "/api/mock.json").stdout.decode()
    check(r == '{"ok":true}|201' and "x-mock: 1" in open(tmp + "/mh").read().lower(),
          version + ": Map Local: %r" % r)
    g = curl(version, "-D", tmp + "/gh", origin + "/g.txt")
    heads = open(tmp + "/gh").read().lower()
    body = g.stdout.decode()
    check(body == "goodbye world, goodbye again " * 200 + "\n" and ("content-length: %d" % len(body)) in heads,
          version + ": body rewrite with the right length")
    b = curl(version, origin + "/big.bin").stdout
    check(hashlib.sha256(b).hexdigest() == big, version + ": a 3 MiB body passes unchanged")
    p = curl(version, "--data-binary", "posted body", origin + "/echo").stdout
    check(p == b"posted body", version + ": a POST body reaches the origin: %r" % p)
    h = curl(version, "-I", "-w", "%{http_code}", origin + "/big.bin").stdout.decode().lower()
    check(h.endswith("200") and "content-length: 3145728" in h, version + ": HEAD keeps the length: %r" % h)
    m = curl(version, "-o", "/dev/null", "-w", "%{http_code}", origin + "/missing").stdout
    check(m == b"404", version + ": the origin's 404 passes through: %r" % m)
    subprocess.run(["curl", "-s", version, "--max-time", "1", "--limit-rate", "200k", "--proxy",
                    "http://127.0.0.1:" + httpp, "--cacert", mca, "-o", "/dev/null", origin + "/big.bin"])
    check(curl(version, origin + "/b.txt").stdout == b"page B\n", version + ": a client that gives up mid-body "
          "leaves quor serving")
    up = curl(version, "--data-binary", "@" + tmp + "/www/big.bin", origin + "/echo").stdout
    check(hashlib.sha256(up).hexdigest() == big, version + ": a 3 MiB upload reaches the origin whole")
    if version == "--http2":
        # POST bodies answered locally and never read, 800 KB in all on one
        # client connection, then an upload the origin echoes.
        with open(tmp + "/post.bin", "wb") as f:
            f.write(os.urandom(100000))
        args = []
        for i in range(8):
            args += [origin + "/x/%d/ad.gif" % i, "-o", "/dev/null"]
        args += [origin + "/echo", "-o", "/dev/null"]
        r = curl(version, "--data-binary", "@" + tmp + "/post.bin", "-w",
                 "%{http_code} %{num_connects} %{size_download} %{time_total}\n", *args)
        rows = [l.split() for l in r.stdout.decode().split("\n") if l.strip()]
        # A request that waits for window credit ends only at a time-out.
        check(r.returncode == 0 and len(rows) == 9 and all(x[0] == "200" and x[2] == "43" for x in rows[:8])
              and rows[8][0] == "200" and rows[8][2] == "100000" and sum(int(x[1]) for x in rows) == 1
              and all(float(x[3]) < 10 for x in rows),
              "unread POST bodies answered locally, then an upload, on one connection: %s" % rows)
        urls = [origin + ("/a.txt" if i % 2 else "/big.bin") for i in range(8)]
        r = curl(version, "--parallel", "--parallel-max", "8", "-w", "%{num_connects} %{size_download}\n",
                 "-o", "/dev/null", *sum([[u, "-o", "/dev/null"] for u in urls[1:]], [urls[0]]))
        rows = [l.split() for l in r.stdout.decode().split("\n") if l.strip()]
        sizes = sorted(int(x[1]) for x in rows)
        check(len(rows) == 8 and sum(int(x[0]) for x in rows) == 1 and sizes == [7] * 4 + [3 * 1024 * 1024] * 4,
              "eight parallel streams over one client connection: %s" % rows)
        done = c.event("mitm.capture.done", timeout=10)["data"]
        har = json.load(open(path))
        e = har["log"]["entries"]
        check(done["entries"] == 3 and len(e) == 3 and e[0]["request"]["url"] == origin + "/a.txt"
              and e[0]["response"]["content"]["text"] == "page A\n", "HAR capture of HTTP/2 exchanges")

q = c.call("mitm.requests")["data"]["requests"]
ids = [x["id"] for x in q]
check(len(q) >= 14 and ids == sorted(ids) and all(x["url"].startswith(origin) for x in q),
      "history lists every exchange: %d" % len(q))

# The origin gone: an HTTP/2 client gets the 502 text.
os.kill(int(h2pid), signal.SIGTERM)
time.sleep(0.3)
r = curl("--http2", "-w", "|%{http_code}|%{http_version}", origin + "/a.txt").stdout.decode()
check(r.startswith("Quor MITM: dial tls.via.test via 'DIRECT' failed: ") and r.endswith("|502|2"),
      "origin stopped: the 502 text over HTTP/2: %r" % r)
sys.exit(1 if failed else 0)
PY
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
