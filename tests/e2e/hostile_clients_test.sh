#!/usr/bin/env bash
# Hostile and careless clients against the local listeners: half-finished
# handshakes closed at the deadline while a good client is served, an
# upstream reset passed on as a reset, a host name with CR/LF refused and
# kept out of the log, requests for quor's own listener refused, DNS names
# that are no host names never mapped to a fake IP, and a data folder only
# its owner can read.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"

WEB=$(freeport); RST=$(freeport); MIX=$(freeport); DNSL=$(freeport)
mkdir -p "$T/www"
head -c 200000 /dev/urandom >"$T/www/file.bin"
python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
# Answers part of a response, then resets the connection.
python3 - "$RST" >"$T/rst.log" 2>&1 <<'PY' &
import socket, struct, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1]))); l.listen(16)
while True:
    c, _ = l.accept()
    c.recv(100)
    c.sendall(b"partial")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
PY
PIDS+=($!)
waitport "$WEB" && waitport "$RST" || { echo "FAIL servers did not start"; exit 1; }

cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:1
dns-listen = 127.0.0.1:$DNSL
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT

[Host]
self.test = 127.0.0.1

[Tun]
fake-ip = true
fake-ip-range = 198.18.0.0/15
CONF
umask 022
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
URL="http://127.0.0.1:$WEB/file.bin"

# 200 clients that stop after a byte or two hold nothing for long, and a good
# client is served meanwhile.
python3 - "$MIX" >"$T/stalled.out" 2>&1 <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for i in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall([b"\x05", b"\x05\x01\x00\x05", b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n"][i % 3])
    conns.append(s)
start = time.monotonic()
closed = 0
for s in conns:
    s.settimeout(30)
    try:
        while s.recv(100):
            pass
        closed += 1
    except OSError:
        pass
print(closed, round(time.monotonic() - start, 1))
PY
STALLED=$!
sleep 1
if curl -sf --max-time 5 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/got" "$URL" && cmp -s "$T/got" "$T/www/file.bin"; then
  ok "good client served while 200 handshakes stall"
else
  bad "good client not served while handshakes stall"
fi

# An upstream reset reaches the client as a reset.
res=$(python3 - "$MIX" "$RST" <<'PY'
import socket, struct, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
c.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", int(sys.argv[2])) + b"go")
got = b""
try:
    while True:
        d = c.recv(100)
        if not d:
            print("clean-end", got[12:].decode()); break
        got += d
except ConnectionResetError:
    print("reset", got[12:].decode())
PY
)
[ "$res" = "reset partial" ] && ok "upstream reset seen as a reset" || bad "upstream reset gave: $res"

# A host name carrying CR/LF and a forged log line is refused, and the line never appears.
res=$(python3 - "$MIX" <<'PY'
import socket, sys
host = b"a.example\r\nW 00:00:00.000 [TCP] forged-by-client\r\n"
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
c.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(host)]) + host + b"\x00\x50")
got = b""
while True:
    d = c.recv(100)
    if not d:
        break
    got += d
print(got.hex())
PY
)
[ "$res" = "050005010001000000000000" ] && ok "CR/LF host name refused (general failure)" || bad "CR/LF host name reply $res"
grep -q "forged-by-client" "$T/quor.out" && bad "the client's forged line reached the log" || ok "forged line absent from the log"
grep -q "outside the host-name set, refused" "$T/quor.out" && ok "refusal logged" || bad "refusal not logged"

# Requests for quor's own listener: CONNECT by address and SOCKS5 by name.
code=$(curl -s --max-time 5 -p --proxy "http://127.0.0.1:$MIX" -o /dev/null -w '%{http_connect}' "http://127.0.0.1:$MIX/")
[ "$code" = "403" ] && ok "CONNECT to quor's own listener refused" || bad "self CONNECT gave '$code'"
curl -s --max-time 5 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://self.test:$MIX/"
rc=$?
[ "$rc" = "97" ] && ok "SOCKS5 to quor's own listener by name refused" || bad "self SOCKS5 exit $rc"
grep -q "is one of quor's own listeners" "$T/quor.out" && ok "self request logged" || bad "self request not logged"

# A DNS name with bytes outside the host-name set is refused and never mapped.
res=$(python3 - "$DNSL" <<'PY'
import socket, struct, sys
def query(labels):
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l for l in labels) + b"\x00" + struct.pack(">HH", 1, 1)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
    u.sendto(q, ("127.0.0.1", int(sys.argv[1])))
    r, _ = u.recvfrom(2048)
    return r[3] & 15, r[-4:]
bad, _ = query([b"caf\xe9", b"test"])
ok, addr = query([b"plain", b"test"])
print(bad, ok, addr[0])
PY
)
[ "$res" = "5 0 198" ] && ok "non-host DNS name refused, plain name mapped" || bad "DNS answers: $res"

wait "$STALLED"
read -r closed secs <"$T/stalled.out"
if [ "$closed" = "200" ] && python3 -c "import sys; sys.exit(not 8 <= float('$secs') <= 14)"; then
  ok "200 half-finished handshakes closed at the deadline (${secs}s after the last write)"
else
  bad "stalled handshakes: $closed closed after ${secs}s"
fi

kill -TERM "$QPID"; wait "$QPID"
python3 - "$QUOR_DATA_DIR/state/fakeip.json" <<'PY' && ok "fake-IP table holds only host names" || bad "fake-IP table"
import json, sys
t = open(sys.argv[1], "rb").read()
assert b"plain.test" in t and b"caf" not in t, t
PY
perms=$(find "$QUOR_DATA_DIR/state" -printf '%y %m %p\n' | sort)
if echo "$perms" | awk '($1=="d" && $2!="700") || ($1=="f" && $2!="600") {bad=1} END {exit bad}'; then
  ok "data folder 0700, files 0600"
else
  bad "data folder modes: $perms"
fi
[ "$fail" != 0 ] && { echo "--- quor output"; tail -60 "$T/quor.out"; }
exit $fail
