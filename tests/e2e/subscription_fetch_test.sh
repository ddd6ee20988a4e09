#!/usr/bin/env bash
# Subscriptions end to end against a local panel (tests/fixtures/subs): a
# Clash YAML document with unsupported kinds, a Base64 list of share links of
# every kind and a plain list fill their groups, the report lines count them,
# each cache file equals the served body, an https source behind
# `openssl s_server -WWW` imports with its CA in ca-file, and a 401 logs the
# hint without the password. The imported ss, trojan and vless entries carry
# curl to nginx through ss-server and v2ray. With the panel gone a restart
# loads every source from the cache; a panel that never answers falls back to
# the cache after the deadline and start-up goes on.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/subs" && pwd)"
need_tools ss-server v2ray openssl nginx dnsmasq dig curl python3

dns_start
tls_certs

# nginx on 127.0.0.1 and on one loopback address per imported entry, so that
# an IP-CIDR rule sends each fetch through one entry.
ENTRIES=(yaml-ss yaml-trojan yaml-vless b64-ss b64-trojan b64-vless plain-ss plain-trojan plain-vless
  https-ss https-trojan https-vless)
WEB=$(freeport)
mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$T/www/f.bin"
chmod 644 "$T/www/f.bin"
SUM=$(sha256sum "$T/www/f.bin" | cut -d' ' -f1)
{
  echo "worker_processes 1; pid $T/nginx/nginx.pid; error_log $T/nginx/error.log;"
  echo "events { worker_connections 256; }"
  echo "http { access_log off; server { root $T/www;"
  echo "  listen 127.0.0.1:$WEB;"
  for i in "${!ENTRIES[@]}"; do echo "  listen 127.0.0.$((i + 2)):$WEB;"; done
  echo "} }"
} >"$T/nginx/nginx.conf"
nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

SS=$(freeport); TJ=$(freeport); VL=$(freeport); HP=$(freeport)
UUID=5f0e51d6-3b4c-4d52-9a6e-0c1d2e3f4a5b
ss-server -s 127.0.0.1 -p "$SS" -k 'ss+pw/==' -m aes-128-gcm >"$T/ss-server.log" 2>&1 &
PIDS+=($!)
cat >"$T/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $TJ, "protocol": "trojan",
     "settings": {"clients": [{"password": "tj+pass"}]},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"certificates": [{"certificateFile": "$T/tls/server.pem", "keyFile": "$T/tls/server.key"}]}}},
    {"listen": "127.0.0.1", "port": $VL, "protocol": "vless",
     "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"certificates": [{"certificateFile": "$T/tls/server.pem", "keyFile": "$T/tls/server.key"}]}}}
  ],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
PIDS+=($!)

# The panel's files, with the peers' ports filled in.
mkdir -p "$T/panel" "$T/https"
fill() {
  sed -e "s/@SS@/$SS/g" -e "s/@TJ@/$TJ/g" -e "s/@VL@/$VL/g" -e "s/@UUID@/$UUID/g" \
    -e "s|@SSB64@|$(printf 'aes-128-gcm:ss+pw/==' | base64 -w0)|g" "$1"
}
fill "$FIX/clash_mixed.yaml" >"$T/panel/clash.yaml"
fill "$FIX/links.txt" | base64 -w0 >"$T/panel/links.b64"
fill "$FIX/plain.txt" >"$T/panel/plain.txt"
fill "$FIX/plain.txt" | sed 's/#plain-/#auth-/' >"$T/panel/auth.txt"
fill "$FIX/plain.txt" | sed 's/#plain-/#https-/' >"$T/https/plain.txt"
echo 'upload=1073741824; download=1073741824; total=10737418240; expire=1900000000' >"$T/panel/plain.txt.userinfo"

panel_start() {
  # Gone before the start: the background job truncates it only when it runs,
  # so a restart could otherwise read the last run's port, or nothing.
  rm -f "$T/panel.port"
  python3 "$FIX/sub_server.py" --root "$T/panel" --log "$T/panel.log" --user alice --password 'pa+ss' \
    --port "${SUB:-0}" "$@" >"$T/panel.port" &
  PANEL=$!
  PIDS+=($PANEL)
  for _ in $(seq 300); do
    grep -q "^[0-9]" "$T/panel.port" 2>/dev/null && break
    kill -0 "$PANEL" 2>/dev/null || break
    sleep 0.1
  done
  SUB=$(cat "$T/panel.port" 2>/dev/null || true)
  [ -n "$SUB" ] && waitport "$SUB" 30 || { echo "FAIL panel did not start"; exit 1; }
}
panel_start
(cd "$T/https" && exec openssl s_server -accept "127.0.0.1:$HP" -cert "$T/tls/server.pem" \
  -key "$T/tls/server.key" -WWW -quiet) >"$T/s_server.log" 2>&1 &
PIDS+=($!)
for p in $WEB $SS $TJ $VL $HP; do waitport "$p" || { echo "FAIL peer on $p did not start"; cat "$T/v2ray.log"; exit 1; }; done

start() {
  MIX=$(freeport)
  API=$(freeport)
  {
    cat <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
ca-file = $T/tls/ca.pem

[Proxy Group]
yaml = select, external=http://127.0.0.1:$SUB/clash.yaml
b64 = select, external=http://127.0.0.1:$SUB/links.b64
plain = select, external=http://127.0.0.1:$SUB/plain.txt
locked = select, external=http://alice:wrong-secret@127.0.0.1:$SUB/auth/auth.txt
auth = select, external=http://127.0.0.1:$SUB/auth/auth.txt, username=alice, password=pa+ss
https = select, external=https://tls.via.test:$HP/plain.txt

[Rule]
CONF
    for i in "${!ENTRIES[@]}"; do echo "IP-CIDR,127.0.0.$((i + 2))/32,${ENTRIES[$i]}"; done
    echo "FINAL,DIRECT"
  } >"$T/quor.conf"
  [ -e "$T/quor.out" ] && cat "$T/quor.out" >>"$T/quor.all"
  "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  # Start-up may wait out the fetch deadline (15 s) first.
  # The checks ask the control API, which may listen a moment after the
  # mixed listener.
  for _ in 1 2 3 4 5 6 7 8; do waitport "$MIX" && waitport "$API" && return 0; done
  echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1
}
stop() {
  kill "$QPID" 2>/dev/null
  wait "$QPID" 2>/dev/null
}
has() { grep -qF -- "$1" "$T/quor.out"; }
expect() { has "$2" && ok "$1" || { bad "$1: no line with '$2'"; grep -F '[subscription]' "$T/quor.out"; }; }
# carries LABEL: every imported entry fetches the file through its peer.
carries() {
  local i failed=0
  for i in "${!ENTRIES[@]}"; do
    rm -f "$T/got"
    if ! curl -sf --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/got" "http://127.0.0.$((i + 2)):$WEB/f.bin" ||
      [ "$(sha256sum "$T/got" | cut -d' ' -f1)" != "$SUM" ]; then
      bad "$1: ${ENTRIES[$i]} did not carry the fetch"
      failed=1
    fi
  done
  [ $failed = 0 ] && ok "$1: all ${#ENTRIES[@]} imported ss/trojan/vless entries carry curl"
}
# members GROUP: the group's members as the control API lists them.
members() {
  curl -sf --max-time 5 "http://127.0.0.1:$API/proxies/$1" |
    python3 -c 'import json, sys; print(" ".join(json.load(sys.stdin)["all"]))'
}
groups_fill() {
  local want=(
    "yaml:yaml-ss yaml-trojan yaml-vless"
    "b64:b64-ss b64-trojan b64-vless b64-socks5 b64-http b64-anytls b64-hysteria2 b64-hy2 b64-mieru"
    "plain:plain-ss plain-trojan plain-vless"
    "https:https-ss https-trojan https-vless"
  ) w got
  for w in "${want[@]}"; do
    # The MASQUE entry is imported; it joins only where the build has MASQUE.
    got=$(members "${w%%:*}" | sed 's/ b64-masque//')
    [ "$got" = "${w#*:}" ] && ok "$1: group ${w%%:*} has the accepted entries" ||
      bad "$1: group ${w%%:*} has '$got'"
  done
}
cache_of() {
  python3 - "$1" <<'PY'
import sys
h = 0x14650fb0739d0383
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) % (1 << 64)
print("%016x.sub" % h)
PY
}

start
H="http://127.0.0.1:$SUB"
expect "yaml report" "[subscription] '$H' → Clash YAML: 5 total, 3 accepted, skipped 2 ("
expect "base64 report" "[subscription] '$H' → base64 share links: 11 total, 10 accepted, skipped 1 (vmess×1, these types/formats are not yet supported)"
expect "plain report" "[subscription] '$H' → plain share links: 3 total, 3 accepted"
expect "https source with ca-file" "[subscription] 'https://tls.via.test:$HP' → plain share links: 3 total, 3 accepted"
expect "usage line" "[subscription] '$H' usage: 2.0 GB used / 10.0 GB total"
expect "401 hint" "[subscription] fetch '$H' HTTP 401: 账号密码不对（或没填）——订阅地址写成 https://账号:密码@域名/…，或给组加 username= / password="
grep -qF 'wrong-secret' "$T/quor.out" && bad "the source's password reached the log" || ok "401 logged without the password"
grep -q '/clash.yaml\|/links.b64\|/plain.txt\|/auth/' "$T/quor.out" && bad "a source's path reached the log" ||
  ok "sources logged as scheme and host only"
grep -q "^/auth/auth.txt Basic $(printf 'alice:pa+ss' | base64 -w0)\$" "$T/panel.log" &&
  ok "username=/password= sent as Basic authorization" || bad "no request with the group's credentials"
for f in clash.yaml links.b64 plain.txt; do
  c="$QUOR_DATA_DIR/subs/$(cache_of "$H/$f")"
  cmp -s "$c" "$T/panel/$f" && ok "cache of $f equals the served body" || bad "cache of $f differs from the body"
done
cmp -s "$QUOR_DATA_DIR/subs/$(cache_of "https://tls.via.test:$HP/plain.txt")" "$T/https/plain.txt" &&
  ok "cache of the https source equals its body" || bad "cache of the https source"
[ -e "$QUOR_DATA_DIR/subs/$(cache_of "$H/auth/auth.txt")" ] && ok "the source with the group's credentials is cached" ||
  bad "no cache for the source with the group's credentials"
n=$(grep -cF "entry 'plain-trojan' turns certificate verification off" "$T/quor.out")
[ "$n" = 1 ] && ok "an entry without certificate checks is warned about once" ||
  bad "insecure entry warned $n times"
groups_fill "fetched"
carries "fetched"
stop

# The panel is gone: every source comes from its cache.
kill "$PANEL"; wait "$PANEL" 2>/dev/null
start
expect "restart from cache (yaml)" "[subscription] '$H' (from disk cache) → Clash YAML: 5 total, 3 accepted"
expect "restart from cache (plain)" "[subscription] '$H' (from disk cache) → plain share links: 3 total, 3 accepted"
groups_fill "from cache"
carries "from cache"
stop

# A panel that takes every request and never answers.
panel_start --hang
t0=$(date +%s)
start
took=$(($(date +%s) - t0))
# The shared deadline and the client's own request time-out are both 15 s:
# whichever ends the wait is reported.
grep -qE "fetch timed out \([0-9]+ still pending\), falling back to disk cache|fetch '$H' failed: Timeout" \
  "$T/quor.out" && ok "the silent panel ran into the deadline" || bad "no deadline or time-out line"
expect "hang falls back to cache" "[subscription] '$H' (from disk cache) → base64 share links: 11 total, 10 accepted"
[ $took -ge 14 ] && [ $took -le 40 ] && ok "start-up went on after the deadline (${took} s)" ||
  bad "start-up took ${took} s"
carries "after the deadline"
stop

exit $fail
