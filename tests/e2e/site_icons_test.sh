#!/usr/bin/env bash
# Site icons and CDN probes over the control channel: a local HTTPS site
# (nginx on a private loopback address, port 443, its name from dnsmasq)
# with an icon link gives "pending", an "icon.ready" event, then "ready"
# with the served bytes, and after a restart "ready" from the disk cache
# with no new request; "probe.cdn" tells nginx's origin page on 127.0.0.1
# from an edge rejection page on 127.0.0.2.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
LIB="$(cd "$(dirname "$0")/lib" && pwd)"
need_tools nginx dnsmasq dig openssl

SITE_IP="127.77.$((RANDOM % 200 + 20)).$((RANDOM % 200 + 20))"
DNSQ=$(freeport); MIX=$(freeport); CDN=$(freeport)
mkdir -p "$T/www" "$T/ng/tmp" "$T/run"
chmod 755 "$T" "$T/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=quor-icons-ca \
  -keyout "$T/ca.key" -out "$T/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=icons-e2e.com \
  -keyout "$T/srv.key" -out "$T/srv.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:icons-e2e.com,DNS:www.icons-e2e.com,DNS:cdn-e2e.com\nextendedKeyUsage=serverAuth\n' >"$T/ext.cnf"
openssl x509 -req -in "$T/srv.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext.cnf" -out "$T/srv.pem" >/dev/null 2>&1
printf '<html><head><link rel="apple-touch-icon" sizes="180x180" href="/touch.png"></head><body>' >"$T/www/index.html"
printf '\x89PNG\r\n\x1a\n' >"$T/www/touch.png"
head -c 2000 /dev/urandom >>"$T/www/touch.png"
chmod 644 "$T/www/"*

cat >"$T/ng/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $T/ng/nginx.pid; error_log $T/ng/error.log;
events { worker_connections 64; }
http {
  types { text/html html; image/png png; }
  log_format q '\$host \$request_uri';
  client_body_temp_path $T/ng/tmp/body; proxy_temp_path $T/ng/tmp/proxy;
  fastcgi_temp_path $T/ng/tmp/fcgi; uwsgi_temp_path $T/ng/tmp/uwsgi; scgi_temp_path $T/ng/tmp/scgi;
  ssl_certificate $T/srv.pem; ssl_certificate_key $T/srv.key;
  server {
    listen $SITE_IP:443 ssl;
    access_log $T/ng/icons.log q;
    root $T/www;
  }
  server {
    listen 127.0.0.1:$CDN ssl;
    access_log off;
    location = /ws { return 200 'origin'; }
  }
  server {
    listen 127.0.0.2:$CDN ssl;
    access_log off;
    location / { add_header Server cloudflare always; return 403 'error code: 1020'; }
  }
}
CONF
nginx -p "$T/ng" -c "$T/ng/nginx.conf" >"$T/ng.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/$SITE_IP/443") 2>/dev/null && break; sleep 0.05; done
waitport "$CDN" || { echo "FAIL nginx did not start"; cat "$T/ng/error.log" "$T/ng.out"; exit 1; }

dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
  --bind-interfaces --address=/icons-e2e.com/"$SITE_IP" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do
  [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNSQ" www.icons-e2e.com A)" = "$SITE_IP" ] && break
  sleep 0.1
done

cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$DNSQ
ca-file = $T/ca.pem
site-icons = true
proxy-test-url = http://127.0.0.1:9/
internet-test-url = http://127.0.0.1:9/

[Proxy]
node = http, cdn-e2e.com, $CDN, ws-path=ws

[Rule]
FINAL,DIRECT
CONF

SOCK="$T/run/quor/ctl.sock"
start_quor() {
  rm -f "$SOCK"
  XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >>"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
  waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
}
stop_quor() {
  kill "$QPID" 2>/dev/null
  wait "$QPID" 2>/dev/null
}

start_quor
PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$T/www/touch.png" "$T/ng/icons.log" <<'PY' || fail=1
import base64, sys, time
from ctl_client import Ctl

sock, png, log = sys.argv[1:4]
want = base64.b64encode(open(png, "rb").read()).decode()
failed = False
def check(cond, what):
    global failed
    print(("ok " if cond else "FAIL ") + what)
    failed |= not cond

c = Ctl(sock)
c.recv()  # hello
check(c.call("icons.subscribe")["data"] == {}, "icons.subscribe")
r = c.call("icons.get", {"domains": ["www.icons-e2e.com", "localhost"]})
icons = r["data"]["icons"]
check(icons[0] == {"domain": "www.icons-e2e.com", "site": "icons-e2e.com", "state": "pending"}, "pending first: %s" % icons)
check(icons[1]["state"] == "none" and icons[1]["site"] == "", "a single label has no site: %s" % icons[1])
ev = c.event("icon.ready", 15)["data"]
check(ev["site"] == "icons-e2e.com" and ev["state"] == "ready" and len(ev.get("etag", "")) == 64, "icon.ready: %s" % ev)
r = c.call("icons.get", {"domains": ["icons-e2e.com"]})["data"]["icons"][0]
check(r["state"] == "ready" and r["mime"] == "image/png" and r["data"] == want and r["etag"] == ev["etag"],
      "ready with the served bytes: %s" % {k: v for k, v in r.items() if k != "data"})
r = c.call("icons.get", {"domains": ["icons-e2e.com"], "known": {"icons-e2e.com": ev["etag"], "other.com": "x"}})
check("data" not in r["data"]["icons"][0] and r["data"]["icons"][0]["state"] == "ready", "known etag: no data")
# nginx writes a request's line after its response has gone: wait for two.
for _ in range(100):
    reqs = open(log).read().split("\n")
    if len(reqs) > 2:
        break
    time.sleep(0.05)
check(reqs[:2] == ["icons-e2e.com /", "icons-e2e.com /touch.png"], "page then its link: %s" % reqs)

for params, code, msg in [
        ({}, 1000, "domains must be an array of up to 100 names"),
        ({"domains": ["a.com"] * 101}, 1000, "domains must be an array of up to 100 names"),
        ({"domains": [7]}, 1000, "invalid domain"),
        ({"domains": ["a" * 255]}, 1000, "invalid domain"),
        ({"domains": ["a.com"], "known": []}, 1000, "invalid known map"),
        ({"domains": ["a.com"], "known": {"b.com": "x" * 129}}, 1000, "invalid known etag")]:
    r = c.call("icons.get", params)
    check(not r["ok"] and r["error"] == {"code": code, "message": msg}, "icons.get %s: %s" % (msg, r.get("error")))
check(c.call("icons.get", {"domains": []})["data"]["icons"] == [], "empty list")

r = c.call("probe.cdn", {"name": "node", "ips": ["127.0.0.1", "127.0.0.2"], "timeoutMs": 3000}, timeout=15)
res = r["data"]["results"] if r.get("ok") else []
check(len(res) == 2 and res[0]["ip"] == "127.0.0.1" and res[0]["ok"] and res[0]["reason"] == "ok"
      and res[0]["status"] == 200 and res[0]["dialMs"] >= 1, "origin reached: %s" % r)
check(len(res) == 2 and not res[1]["ok"] and res[1]["reason"] == "cdn-1020" and res[1]["status"] == 403,
      "edge rejection: %s" % res)
for params, code, msg in [
        ({"name": "nope", "ips": ["127.0.0.1"]}, 1004, "没有这个节点"),
        ({"name": "node"}, 1000, "需要 name 与 ips（字符串数组）"),
        ({"name": "node", "ips": ["127.0.0.1", 5]}, 1000, "ips 只能是字符串"),
        ({"name": "node", "ips": ["cdn.example.com"]}, 1000, "不是 IP 字面量：cdn.example.com"),
        ({"name": "node", "ips": []}, 1000, "ips 为空")]:
    r = c.call("probe.cdn", params)
    check(not r["ok"] and r["error"] == {"code": code, "message": msg}, "probe.cdn %s: %s" % (msg, r.get("error")))
sys.exit(1 if failed else 0)
PY
stop_quor

ICONS="$QUOR_DATA_DIR/state/site-icons"
[ "$(stat -c %a "$ICONS")" = 700 ] && ok "icon folder 0700" || bad "icon folder $(stat -c %a "$ICONS")"
modes=$(stat -c %a "$ICONS"/* | sort -u | tr '\n' ' ')
[ "$modes" = "600 " ] && ok "icon files 0600" || bad "icon file modes $modes"
before=$(wc -l <"$T/ng/icons.log")

start_quor
PYTHONPATH="$LIB" /usr/bin/python3 - "$SOCK" "$T/www/touch.png" <<'PY' || fail=1
import base64, sys
from ctl_client import Ctl
sock, png = sys.argv[1:3]
c = Ctl(sock)
c.recv()
r = c.call("icons.get", {"domains": ["icons-e2e.com"]})["data"]["icons"][0]
ok = r["state"] == "ready" and r["data"] == base64.b64encode(open(png, "rb").read()).decode()
print(("ok " if ok else "FAIL ") + "ready from disk after a restart: %s" % r.get("state"))
r = c.call("icons.clear")
print(("ok " if r["ok"] and r["data"] == {} else "FAIL ") + "icons.clear: %s" % r)
sys.exit(0 if ok and r["ok"] else 1)
PY
stop_quor
after=$(wc -l <"$T/ng/icons.log")
[ "$before" = "$after" ] && ok "no new request after the restart" || bad "requests $before -> $after"
[ ! -e "$ICONS" ] && ok "icons.clear removed the cache" || bad "cache left after icons.clear"

[ "$fail" = 0 ] || { echo "--- quor.out"; tail -60 "$T/quor.out"; }
exit "$fail"
