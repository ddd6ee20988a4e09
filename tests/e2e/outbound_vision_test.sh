#!/usr/bin/env bash
# VLESS with the xtls-rprx-vision flow against the Vision test server: the
# first frame carries the user id and the padding the id derives; https
# through it (curl --cacert to nginx over TLS) fetches a 50 MB file with the
# same sha256 and a second file on the same connection, while after the
# inner handshake the server reads raw inner records off the socket and
# quor switches its outer TLS to pass-through; a plain protocol whose first
# byte is 0x17 stays framed inside the outer TLS; UDP DNS goes through the
# XUDP tunnel inside Vision frames. A server that sends random bytes inside
# the outer TLS after good frames: curl gets exactly the good bytes and
# then a reset, never one of the random bytes.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/vision_server"
need_tools nginx dnsmasq curl openssl python3
[ -x "$FIX" ] || { echo "FAIL vision_server not built at $FIX"; exit 1; }

web_start 50
dns_start
tls_certs
UUID=6f1c2a9e-3b47-4d15-9a0c-52e8d7f1b364
web_tls_start

"$FIX" --uuid "$UUID" --cert "$T/tls/server.pem" --key "$T/tls/server.key" >"$T/vs.out" 2>"$T/vs.log" &
PIDS+=($!)
VS=$(fixture_port vs) || { echo "FAIL vision_server did not start"; cat "$T/vs.log"; exit 1; }

GENERAL="ca-file = $T/tls/ca.pem"
quor_start "p = vless, 127.0.0.1, $VS, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"

# https to nginx through Vision: the inner TLS is curl's own.
https_fetch_ok "Vision"
id=$(grep -m1 "target 127.0.0.1:$NGS" "$T/vs.log" | sed 's/^conn \([0-9]*\) .*/\1/')
hexid=$(echo "$UUID" | tr -d -)
grep -q "^conn $id request user $hexid flow 'xtls-rprx-vision' command 1 target 127.0.0.1:$NGS$" "$T/vs.log" &&
  ok "request header: user id, flow, TCP command, target" || { bad "request header"; cat "$T/vs.log"; }
grep -q "^conn $id first frame user $hexid$" "$T/vs.log" && ok "the first frame starts with the user id" ||
  bad "first frame without the user id"
# The inner ClientHello is the first frame's content, padded 1..256 bytes as
# the id derives.
if grep -Eq "^conn $id first frame command 0 content [0-9]+ padding ([1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-6]) derived=yes$" "$T/vs.log"; then
  ok "first frame: command continue, padding derived from the user id"
else
  bad "first frame padding"; grep "^conn $id first frame" "$T/vs.log"
fi
grep -q "^conn $id client says direct$" "$T/vs.log" && grep -q "^conn $id server says direct$" "$T/vs.log" &&
  ok "both sides switch to direct after the inner handshake" || { bad "no direct switch"; grep "^conn $id" "$T/vs.log"; }
grep -q "^conn $id raw inner record from client 170303 length" "$T/vs.log" &&
  ok "after direct the server reads raw inner TLS records off the socket" ||
  { bad "no raw inner record at the server"; grep "^conn $id" "$T/vs.log"; }
log_has "outbound ready (xtls-rprx-vision+splice)" && log_has "[tls] splice write activated" &&
  log_has "[tls] splice read activated" && ok "quor's outer TLS passes the inner records through raw" ||
  { bad "no splice in quor's log"; grep -E "vless|splice" "$T/quor.out" | tail; }

# A plain protocol that happens to start with 0x17: no inner handshake, so
# every write stays framed inside the outer TLS.
ECHO=$(freeport)
python3 - "$ECHO" >"$T/echo.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
while True:
    c, _ = s.accept()
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
PY
PIDS+=($!)
waitport "$ECHO" || { echo "FAIL echo server did not start"; exit 1; }
got=$(python3 - "$MIX" "$ECHO" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"\x05\x01\x00"); s.recv(2)
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
r = s.recv(10)
out = b""
for msg in (b"\x17\x03\x03\x00\x05plain", b"\x17\x03\x03second"):
    s.sendall(msg)
    want = len(msg)
    got = b""
    while len(got) < want:
        d = s.recv(65536)
        if not d: break
        got += d
    out += got
print(out.hex())
PY
)
pid=$(grep "target 127.0.0.1:$ECHO" "$T/vs.log" | tail -1 | sed 's/^conn \([0-9]*\) .*/\1/')
if [ "$got" = "$(printf '\x17\x03\x03\x00\x05plain\x17\x03\x03second' | od -An -tx1 | tr -d ' \n')" ] &&
  grep -q "^conn $pid first frame command 0 content 10 " "$T/vs.log" &&
  grep -q "^conn $pid frame command 0 content 9 padding 0$" "$T/vs.log" &&
  ! grep -q "^conn $pid client says" "$T/vs.log" && ! grep -q "^conn $pid raw inner" "$T/vs.log"; then
  ok "a plain protocol starting with 0x17 stays framed inside the outer TLS"
else
  bad "plain 0x17 protocol: echo '$got'"; grep "^conn $pid" "$T/vs.log"
fi

# UDP through the same entry: the XUDP tunnel's header names the Vision
# flow, so its frames travel inside Vision frames.
udp_ok "Vision XUDP"
mid=$(grep -m1 "command 3 (mux)" "$T/vs.log" | sed 's/^conn \([0-9]*\) .*/\1/')
if [ -n "$mid" ] && grep -q "^conn $mid request user $hexid flow 'xtls-rprx-vision' command 3 (mux)$" "$T/vs.log" &&
  grep -Eq "^conn $mid first frame command 0 content [0-9]+ padding [0-9]+ derived=yes$" "$T/vs.log" &&
  grep -q "^conn $mid xudp new frame to 127.0.0.1:$DNSQ, " "$T/vs.log"; then
  ok "the XUDP tunnel opens with a Vision first frame that carries the new-session frame"
else
  bad "XUDP with Vision at the server"; grep "^conn ${mid:-x} " "$T/vs.log"
fi
quor_stop

# Random bytes where the next frame should be, after 50,064 good bytes of
# nginx's answer (its head and the start of the file).
GOOD=50064
"$FIX" --uuid "$UUID" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --garbage-after $GOOD \
  >"$T/vg.out" 2>"$T/vg.log" &
PIDS+=($!)
VG=$(fixture_port vg) || { echo "FAIL vision_server --garbage-after did not start"; cat "$T/vg.log"; exit 1; }
quor_start "p = vless, 127.0.0.1, $VG, uuid=$UUID, sni=proxy.test, flow=xtls-rprx-vision"
curl -s --max-time 30 --proxy "socks5h://127.0.0.1:$MIX" -D "$T/g.head" -o "$T/g.body" "http://127.0.0.1:$WEB/big.bin"
rc=$?
body=$((GOOD - $(stat -c %s "$T/g.head")))
size=$(stat -c %s "$T/g.body" 2>/dev/null || echo 0)
grep -q "garbage after $GOOD bytes" "$T/vg.log" || { bad "the server sent no garbage"; cat "$T/vg.log"; }
if [ "$rc" = 56 ] && [ "$size" = "$body" ] && cmp -s "$T/g.body" <(head -c "$body" "$T/www/big.bin"); then
  ok "random bytes after good frames: curl gets the $body good body bytes, then a reset"
else
  bad "random bytes after good frames: curl exit $rc with $size body bytes (want 56 with the $body good ones): $(
    cmp "$T/g.body" "$T/www/big.bin" 2>&1 | head -1)"
fi
log_has "[vless] 'p' the server sent bytes that are no Vision frame" && ok "quor says the server sent no frame" ||
  bad "no line about the bytes that are no Vision frame"
quor_stop

exit $fail
