#!/usr/bin/env bash
# Fenk outbounds end to end against the Fenk test server: curl through
# quor's mixed listener and FINAL,p fetches a 20 MB file from nginx with the
# same sha256 over the tcp carrier and over TLS with the Noise inner
# handshake, each with fast-open on and off; with port-hopping every
# connection goes to a listed port, never the entry's own; a target's banner
# sent with the status record reaches a client that sends nothing; a
# refusing server fails the dial; a wrong PSK ends in the handshake time-out
# warning.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/fenk_server"
need_tools nginx dnsmasq dig curl openssl
[ -x "$FIX" ] || { echo "FAIL fenk_server not built at $FIX"; exit 1; }

web_start 20
dns_start
tls_certs
PSK=$(head -c 32 /dev/urandom | base64 -w0)


# fixture_start ARGS...: the Fenk server, first port in $FP, log in $T/fenk.log.
fixture_start() { fixture_start_as fenk "$FIX" --psk "$PSK" "$@"; }
# label, server arguments, entry options, what the server must have logged.
fetch_case() {
  fixture_start $2
  quor_start "p = fenk, 127.0.0.1, $FP, psk=$PSK$3"
  fetch_ok "$1"
  grep -q "$4" "$T/fenk.log" && ok "$1: server saw '$4'" || { bad "$1: no '$4' at the server"; cat "$T/fenk.log"; }
  quor_stop
  fixture_stop
}
TLS="--tls $T/tls/server.pem $T/tls/server.key"
fetch_case "tcp" "" "" "fast-open target 127.0.0.1:$WEB"
fetch_case "tcp fast-open off, user" "--user alice" ", fast-open=false, user=alice" "target record 127.0.0.1:$WEB"
GENERAL="ca-file = $T/tls/ca.pem"
fetch_case "tls noise" "$TLS" ", carrier=tls, tls-inner=noise, sni=proxy.test" "fast-open target"
fetch_case "tls noise fast-open off" "$TLS" ", carrier=tls, tls-inner=noise, sni=proxy.test, fast-open=false" \
  "target record"
GENERAL=""

# Port hopping: the server listens on the entry's port and two more.
H1=$(freeport 2); H2=$((H1 + 1))
fixture_start --port 0 --port "$H1" --port "$H2"
quor_start "p = fenk, 127.0.0.1, $FP, psk=$PSK, port-hopping=$H1-$H2"
echo small >"$T/www/small.txt"
chmod 644 "$T/www/small.txt"
got=0
for _ in $(seq 12); do
  [ "$(curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "http://127.0.0.1:$WEB/small.txt")" = small ] &&
    got=$((got + 1))
done
seen=$(sed -n 's/.*accepted on port //p' "$T/fenk.log" | sort -u | tr '\n' ' ')
if [ "$got" = 12 ] && ! grep -q "accepted on port $FP\$" "$T/fenk.log" && [ "$(echo $seen | wc -w)" = 2 ] &&
  [ "$(grep -c "accepted on port" "$T/fenk.log")" = 12 ]; then
  ok "port hopping: twelve requests, spread over the listed ports only ($seen)"
else
  bad "port hopping: $got answers, ports seen: $seen (entry port $FP)"
fi
quor_stop
fixture_stop

# A target that speaks first: its banner comes in the write that carries
# the status record, and reaches the client without the client sending.
BANNER=$(freeport)
python3 - "$BANNER" >/dev/null 2>&1 <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
while True:
    c, _ = s.accept()
    try:
        c.sendall(b"220 banner ready\r\n")
        c.recv(1)
    except OSError:
        pass  # the port probe hangs up at once
    c.close()
PY
PIDS+=($!)
waitport "$BANNER" || { echo "FAIL banner server did not start"; exit 1; }
fixture_start --with-status
quor_start "p = fenk, 127.0.0.1, $FP, psk=$PSK"
banner=$(python3 - "$MIX" "$BANNER" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"\x05\x01\x00")
s.recv(2)
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
rep = b""
while len(rep) < 10:
    rep += s.recv(10 - len(rep))
try:
    print(s.recv(100).decode().strip())
except socket.timeout:
    print("nothing within 5 s")
PY
)
if [ "$banner" = "220 banner ready" ] && grep -q "status sent with 18 bytes of data" "$T/fenk.log"; then
  ok "a banner sent with the status record reaches the client"
else
  bad "banner with the status record: '$banner'"
  grep "status" "$T/fenk.log"
fi
quor_stop
fixture_stop

# A server that answers status 2 refuses the connection.
fixture_start --status 2
quor_start "p = fenk, 127.0.0.1, $FP, psk=$PSK"
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/small.txt"; then
  bad "status 2: fetched"
elif log_has "[fenk] 'p' handshake failed: Rejected"; then
  ok "status 2: the dial fails with Rejected"
else
  bad "status 2: no failure logged"
  tail -20 "$T/quor.out"
fi
quor_stop

# A wrong PSK: the server stays silent and the handshake times out.
quor_start "p = fenk, 127.0.0.1, $FP, psk=$(head -c 32 /dev/urandom | base64 -w0)"
curl -sf --max-time 20 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/small.txt"
if log_has "[fenk] 'p' handshake timeout (15000 ms): check psk, user and local clock" &&
  grep -q "bad hello" "$T/fenk.log"; then
  ok "wrong PSK: handshake time-out warning"
else
  bad "wrong PSK: no time-out warning"
  tail -20 "$T/quor.out"
  cat "$T/fenk.log"
fi
quor_stop
fixture_stop

exit $fail
