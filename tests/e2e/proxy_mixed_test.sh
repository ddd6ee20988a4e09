#!/usr/bin/env bash
# The local proxy listeners end to end: curl through the mixed port (HTTP
# proxy, CONNECT and socks5h) against a local web server, REJECT and
# PROCESS-NAME rules, credentials, SOCKS5 UDP and the DNS listener's
# forwarding to dnsmasq, then SIGTERM with the traffic table saved.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"


WEB=$(freeport tcp); MIX=$(freeport tcp); AUTH=$(freeport tcp); DNSQ=$(freeport udp); DNSL=$(freeport udp)
mkdir -p "$T/www"
head -c 3000000 /dev/urandom >"$T/www/file.bin"
python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
  --bind-interfaces --address=/only.dnsmasq.test/10.1.2.3 --txt-record=only.dnsmasq.test,hello-from-dnsmasq \
  >"$T/dnsmasq.log" 2>&1 &
PIDS+=($!)
waitport "$WEB" || { echo "FAIL web server did not start"; exit 1; }
for _ in $(seq 50); do
  [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNSQ" only.dnsmasq.test A)" = "10.1.2.3" ] && break
  sleep 0.1
done

cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
http-listen = 127.0.0.1:$AUTH, username=alice, password=s3cret
dns-server = 127.0.0.1:$DNSQ
dns-listen = 127.0.0.1:$DNSL
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
SRC-IP,127.0.0.2/32,REJECT
DOMAIN-SUFFIX,blocked.test,REJECT
PROCESS-NAME,curl,REJECT
FINAL,DIRECT
CONF

start_quor() {
  [ -e "$T/quor.out" ] && cat "$T/quor.out" >>"$T/quor.all"
  "$CLI" -c "$1" >"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
}

# Phase 1: curl routed normally (no PROCESS-NAME rule yet).
sed '/PROCESS-NAME/d' "$T/quor.conf" >"$T/plain.conf"
start_quor "$T/plain.conf"

URL="http://127.0.0.1:$WEB/file.bin"
for proxy in "http://127.0.0.1:$MIX" "socks5h://127.0.0.1:$MIX"; do
  if curl -sf --max-time 20 --proxy "$proxy" -o "$T/got" "$URL" && cmp -s "$T/got" "$T/www/file.bin"; then
    ok "fetch via $proxy"
  else
    bad "fetch via $proxy"
  fi
done
if curl -sf --max-time 20 -p --proxy "http://127.0.0.1:$MIX" -o "$T/got" "$URL" && cmp -s "$T/got" "$T/www/file.bin"; then
  ok "fetch via CONNECT"
else
  bad "fetch via CONNECT"
fi

# REJECT: 403 for CONNECT, reply 0x02 for SOCKS5 (curl exit 97), plain request closed.
code=$(curl -s --max-time 10 -p --proxy "http://127.0.0.1:$MIX" -o /dev/null -w '%{http_connect}' \
  "http://www.blocked.test:$WEB/file.bin")
[ "$code" = "403" ] && ok "CONNECT reject 403" || bad "CONNECT reject gave '$code'"
curl -s --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://www.blocked.test:$WEB/file.bin"
rc=$?
[ "$rc" = "97" ] && ok "socks5h reject" || bad "socks5h reject exit $rc"
if curl -sf --max-time 10 --proxy "http://127.0.0.1:$MIX" -o /dev/null "http://www.blocked.test:$WEB/file.bin"; then
  bad "plain request to a rejected host succeeded"
else
  ok "plain request reject"
fi

# SRC-IP rules see the client's address on the first match.
code=$(curl -s --max-time 10 --interface 127.0.0.2 -p --proxy "http://127.0.0.1:$MIX" -o /dev/null \
  -w '%{http_connect}' "$URL")
[ "$code" = "403" ] && ok "SRC-IP reject" || bad "SRC-IP reject gave '$code'"

# Credentials on the http listener.
code=$(curl -s --max-time 10 --proxy "http://127.0.0.1:$AUTH" -o /dev/null -w '%{http_code}' "$URL")
[ "$code" = "407" ] && ok "no credentials 407" || bad "no credentials gave '$code'"
code=$(curl -s --max-time 10 --proxy "http://alice:wrong@127.0.0.1:$AUTH" -o /dev/null -w '%{http_code}' "$URL")
[ "$code" = "407" ] && ok "wrong credentials 407" || bad "wrong credentials gave '$code'"
if curl -sf --max-time 20 --proxy "http://alice:s3cret@127.0.0.1:$AUTH" -o "$T/got" "$URL" && cmp -s "$T/got" "$T/www/file.bin"; then
  ok "right credentials"
else
  bad "right credentials"
fi

# SOCKS5 UDP ASSOCIATE through the relay to dnsmasq.
ans=$(python3 - "$MIX" "$DNSQ" <<'PY'
import socket, struct, sys
mix, dnsq = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(("127.0.0.1", mix), timeout=5)
c.sendall(b"\x05\x01\x00"); assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
rep = c.recv(10); relay = struct.unpack(">H", rep[8:10])[0]
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p for p in b"only.dnsmasq.test".split(b".")) + b"\x00" + struct.pack(">HH", 1, 1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
u.sendto(b"\x00\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", dnsq) + q, ("127.0.0.1", relay))
data, _ = u.recvfrom(2048)
print(".".join(str(b) for b in data[-4:]))
PY
)
[ "$ans" = "10.1.2.3" ] && ok "socks5 udp to dnsmasq" || bad "socks5 udp answer '$ans'"

# The DNS listener forwards what it does not answer itself to dnsmasq.
txt=$(dig +short +time=3 +tries=1 @127.0.0.1 -p "$DNSL" only.dnsmasq.test TXT)
[ "$txt" = '"hello-from-dnsmasq"' ] && ok "dns-listen forwarding" || bad "dns-listen answer '$txt'"

kill -TERM "$QPID"
wait "$QPID"
rc=$?
[ "$rc" = "0" ] && ok "SIGTERM exit 0" || bad "SIGTERM exit $rc"
grep -q "quor exited" "$T/quor.out" && ok "quor exited" || bad "no 'quor exited' line"
down=$(python3 - "$QUOR_DATA_DIR/state/traffic.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(sum(b[2] for b in d["dims"]["outbound"]["DIRECT"]["m"]))
PY
)
if [ -n "$down" ] && [ "$down" -ge $((3 * 3000000)) ]; then ok "traffic table saved ($down bytes down)"; else bad "traffic table '$down'"; fi

# Phase 2: a PROCESS-NAME rule rejects curl while python gets through.
start_quor "$T/quor.conf"
if curl -sf --max-time 10 --proxy "http://127.0.0.1:$MIX" -o /dev/null "$URL"; then
  bad "PROCESS-NAME rule let curl through"
else
  ok "PROCESS-NAME rejects curl"
fi
got=$(python3 - "$MIX" "$URL" <<'PY'
import sys, urllib.request
h = urllib.request.ProxyHandler({"http": "http://127.0.0.1:%s" % sys.argv[1]})
print(len(urllib.request.build_opener(h).open(sys.argv[2], timeout=20).read()))
PY
)
[ "$got" = "3000000" ] && ok "another program gets through" || bad "python fetch '$got'"
kill -TERM "$QPID"; wait "$QPID"

if [ "$fail" != 0 ]; then
  echo "--- quor output"; tail -60 "$T/quor.all" "$T/quor.out" 2>/dev/null
  echo "--- dnsmasq"; tail -5 "$T/dnsmasq.log"
fi
exit $fail
