#!/usr/bin/env bash
# Proxy servers over TLS that cut their answer short
# (tests/fixtures/hostile/cut_tls_server.py): after 100000 good bytes, half
# of one more TLS record and a FIN, or a reset. Over HTTPS CONNECT, Trojan,
# Trojan over WebSocket, VLESS, VLESS Vision and VLESS over WebSocket, the
# local client must get every byte before the cut and then a reset, never a
# clean end: a cut transfer must not look complete. A cut inside a record
# also leaves one line at the default level naming the proxy. HTTP/2
# CONNECT tunnels meet a break that comes in the same read as their data.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
need_tools openssl python3

tls_certs
python3 -u "$FIX/cut_tls_server.py" --cert "$T/tls/server.pem" --key "$T/tls/server.key" >"$T/ports" \
  2>"$T/fixture.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/ports" && break; sleep 0.1; done
grep -q '^ready' "$T/ports" || { echo "FAIL fixture did not start"; cat "$T/fixture.err"; exit 1; }
port() { awk -v c="$1" '$1 == c { print $2 }' "$T/ports"; }
MIX=$(freeport)
UUID=0b3c2d1e-4f5a-4b6c-8d7e-9f0a1b2c3d4e
TLS="sni=proxy.test"

proxies="" rules=""
for cut in half reset; do
  proxies+="https-$cut = https, 127.0.0.1, $(port https-$cut), $TLS
trojan-$cut = trojan, 127.0.0.1, $(port trojan-$cut), password=pw, $TLS
trojan-ws-$cut = trojan, 127.0.0.1, $(port trojan-ws-$cut), password=pw, $TLS, network=ws, ws-path=/t
vless-$cut = vless, 127.0.0.1, $(port vless-$cut), uuid=$UUID, $TLS
vision-$cut = vless, 127.0.0.1, $(port vision-$cut), uuid=$UUID, $TLS, flow=xtls-rprx-vision
vless-ws-$cut = vless, 127.0.0.1, $(port vless-ws-$cut), uuid=$UUID, $TLS, network=ws, ws-path=/v
"
  for p in https trojan trojan-ws vless vision vless-ws; do rules+="DOMAIN,$p-$cut.test,$p-$cut
"; done
done
for cut in garbage goaway rst rst0; do
  proxies+="h2-$cut = h2-connect, 127.0.0.1, $(port h2-$cut), $TLS
"
  rules+="DOMAIN,h2-$cut.test,h2-$cut
"
done
cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$(freeport)
proxy-test-url = http://127.0.0.1:$(freeport)/
internet-test-url = http://127.0.0.1:$(freeport)/
ca-file = $T/tls/ca.pem

[Proxy]
$proxies
[Rule]
${rules}FINAL,REJECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$MIX" 10 || { echo "FAIL quor did not listen"; tail -30 "$T/quor.out"; exit 1; }

# fetch HOST: through quor's SOCKS5 listener, sends the marker and reads to
# the end; prints the byte count, whether they are the server's, and how the
# stream ended (eof or reset).
fetch() {
  python3 - "$MIX" "$1" <<'PY'
import socket, struct, sys
port, host = int(sys.argv[1]), sys.argv[2].encode()
want = bytes((i * 7 + 3) % 251 for i in range(100000))
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 80))
head = b""
while len(head) < 10:
    head += s.recv(10 - len(head))
assert head[1] == 0, "SOCKS5 reply %d" % head[1]
got, end = b"", "eof"
try:
    s.sendall(b"GET-CUT\n")
except ConnectionResetError:
    # The break came first; the bytes before it can still be read, and
    # the reset has been told already.
    end = "reset"
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except ConnectionResetError:
    end = "reset"
except socket.timeout:
    end = "timeout"
print(len(got), "same" if got == want else "different", end)
PY
}

for cut in half reset; do
  for p in https trojan trojan-ws vless vision vless-ws; do
    name="$p-$cut"
    from=$(($(wc -l <"$T/quor.out") + 1))
    got=$(fetch "$name.test" 2>&1 | tail -1)
    [ "$got" = "100000 same reset" ] && ok "$name: every byte before the cut, then a reset" ||
      bad "$name: got '$got', want '100000 same reset'"
    [ "$cut" = half ] || continue
    line="[tls '$name'] the connection ended inside a TLS record:"
    for _ in $(seq 50); do
      [ "$(tail -n +"$from" "$T/quor.out" | grep -cF -- "$line")" = 1 ] && break
      sleep 0.1
    done
    n=$(tail -n +"$from" "$T/quor.out" | grep -cF -- "$line")
    [ "$n" = 1 ] && ok "$name: one line names the proxy and the missing bytes" ||
      bad "$name: $n lines '$line'"
  done
done

# HTTP/2 CONNECT: the data and the break (garbage, a GOAWAY with an error,
# a stream reset with or without an error code) arrive together.
for cut in garbage goaway rst rst0; do
  name="h2-$cut"
  got=$(fetch "$name.test" 2>&1 | tail -1)
  [ "$got" = "100000 same reset" ] && ok "$name: every byte before the break, then a reset" ||
    bad "$name: got '$got', want '100000 same reset'"
done

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || { tail -40 "$T/quor.out"; cat "$T/fixture.err"; }
exit $fail
