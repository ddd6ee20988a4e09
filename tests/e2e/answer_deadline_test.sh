#!/usr/bin/env bash
# The wait on a proxy server's first answer cuts no real traffic, all cases
# at once: an origin that answers after 12 s (more than the 10 s a server
# has to answer) through VLESS to Debian's v2ray (whose response header comes
# only with the origin's first bytes), through Vision and through AnyTLS
# (both answer the request at once) arrives whole; Snell and Mieru servers
# whose first bytes trickle in for 12 s, so that nothing decodes before the
# old deadline, are not cut either, nor is an AnyTLS stream whose open
# answer's first byte comes at 9.5 s and the rest at 22 s. An AnyTLS server
# of version 2 that never answers a stream's open still fails it near 10 s,
# with one line naming the proxy.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
HOSTILE="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
ANYTLS="$(dirname "$0")/../fixtures/anytls/anytls_server.py"
FIXBIN="$(dirname "$CLI")/fixtures"
need_tools v2ray openssl curl python3
for f in vision_server snell_server mieru_server; do
  [ -x "$FIXBIN/$f" ] || { echo "FAIL $f not built in $FIXBIN"; exit 1; }
done

tls_certs
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
VLT=$(freeport)
cat >"$T/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $VLT, "protocol": "vless",
     "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"certificates": [{"certificateFile": "$T/tls/server.pem", "keyFile": "$T/tls/server.key"}]}}}
  ],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
PIDS+=($!)
fixture_start_as vs "$FIXBIN/vision_server" --uuid "$UUID" --cert "$T/tls/server.pem" --key "$T/tls/server.key"
VS=$FP
fixture_start_as at /usr/bin/python3 "$ANYTLS" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --password any-pw
AT=$FP
fixture_start_as sn "$FIXBIN/snell_server" --psk psk-d
SN=$FP
fixture_start_as mi "$FIXBIN/mieru_server" --user alice --password pw
MI=$FP
waitport "$VLT" || { echo "FAIL v2ray did not start"; cat "$T/v2ray.log"; exit 1; }
# The first 48 bytes of each answer, one every 250 ms: Snell's first record
# and Mieru's first segment are longer, so none opens before 12 s.
python3 -u "$HOSTILE/slow_answer_server.py" --origins 6 --to "127.0.0.1:$SN" "127.0.0.1:$MI" \
  --first 48 --gap 250 >"$T/ports" 2>"$T/slow.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^ready' "$T/ports" && break; sleep 0.1; done
grep -q '^ready' "$T/ports" || { echo "FAIL slow answer server did not start"; cat "$T/slow.err"; exit 1; }
port() { awk -v c="$1" '$1 == c { print $2 }' "$T/ports"; }

MIX=$(freeport)
cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$(freeport)
proxy-test-url = http://127.0.0.1:$(port origin-6)/wait/0/2
internet-test-url = http://127.0.0.1:$(port origin-6)/wait/0/2
ca-file = $T/tls/ca.pem

[Proxy]
vl = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test
vs = vless, 127.0.0.1, $VS, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision
at = anytls, 127.0.0.1, $AT, password=any-pw, sni=proxy.test
at2 = anytls, 127.0.0.1, $AT, password=any-pw, sni=proxy.test
sn = snell, 127.0.0.1, $(port drip-1), psk=psk-d
mi = mieru, 127.0.0.1, $(port drip-2), username=alice, password=pw

[Rule]
DOMAIN,silent.test,at
DOMAIN,split-answer.test,at2
DEST-PORT,$(port origin-1),vl
DEST-PORT,$(port origin-2),vs
DEST-PORT,$(port origin-3),at
DEST-PORT,$(port origin-4),sn
DEST-PORT,$(port origin-5),mi
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }

# get NAME ORIGIN SECONDS BYTES: the answer's body into $T/NAME.body.
get() {
  curl -s --max-time 40 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/$1.body" \
    "http://127.0.0.1:$(port "$2")/wait/$3/$4" 2>"$T/$1.err"
  echo $? >"$T/$1.rc"
}
waits=()
get vl origin-1 12 100000 &
waits+=($!)
get vs origin-2 12 100000 &
waits+=($!)
get at origin-3 12 100000 &
waits+=($!)
get sn origin-4 0 1000 &
waits+=($!)
get mi origin-5 0 1000 &
waits+=($!)
curl -s --max-time 40 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/split.body" \
  "http://split-answer.test:$(port origin-6)/wait/0/1000" 2>"$T/split.err" &
split=$!
# A stream the server never answers: how it ended and after how long.
python3 - "$MIX" >"$T/silent.out" 2>&1 <<'PY' &
import socket, struct, sys, time
t = time.monotonic()
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
host = b"silent.test"
c.sendall(b"\x05\x01\x00")
c.recv(2)
c.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 80))
r = c.recv(10)
c.sendall(b"GET / HTTP/1.1\r\nHost: silent.test\r\n\r\n")
try:
    end = "eof" if not c.recv(4096) else "data"
except ConnectionResetError:
    end = "reset"
except socket.timeout:
    end = "hung"
print(end, "%.1f" % (time.monotonic() - t))
PY
waits+=($!)
wait "${waits[@]}"
wait "$split"
echo $? >"$T/split.rc"

for c in "vl:VLESS to v2ray, origin after 12 s:100000" "vs:Vision, origin after 12 s:100000" \
  "at:AnyTLS, origin after 12 s:100000" "sn:Snell, first bytes trickling for 12 s:1000" \
  "mi:Mieru, first bytes trickling for 12 s:1000" "split:AnyTLS, open answer's first byte at 9.5 s, the rest at 22 s:1000"; do
  IFS=: read -r name label size <<<"$c"
  got=$(stat -c %s "$T/$name.body" 2>/dev/null || echo 0)
  if [ "$(cat "$T/$name.rc")" = 0 ] && [ "$got" = "$size" ]; then
    ok "$label: all $size bytes"
  else
    bad "$label: curl $(cat "$T/$name.rc"), $got of $size bytes"
  fi
done
n=$(grep -c "did not answer the request" "$T/quor.out")
[ "$n" = 1 ] && ok "no answer was cut but the silent stream's" || { bad "$n answer deadline lines"; grep "did not answer" "$T/quor.out"; }

read -r end took <"$T/silent.out"
if [ "$end" = reset ] && python3 -c "import sys; sys.exit(0 if 9 < $took < 20 else 1)"; then
  ok "AnyTLS: a stream without an open answer ends in a reset after ${took}s"
else
  bad "AnyTLS: a stream without an open answer gave '$end' after ${took:-?}s"
fi
grep -qF "[anytls] 'at' the server did not answer the request within 10 s" "$T/quor.out" &&
  ok "one line names the proxy" || bad "no line names the AnyTLS proxy"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
