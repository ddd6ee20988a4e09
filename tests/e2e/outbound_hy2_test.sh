#!/usr/bin/env bash
# Hysteria2 end to end against the Hysteria2 test server: a 50 MB file
# through quor on a port range with Salamander keeps its sha256 while the
# client hops ports; UDP DNS reaches dnsmasq and a 1,200-byte datagram comes
# back from a UDP echo byte-identical; a wrong password gives the auth
# message within 10 s; a server without UDP is reported once; a connection
# closed in the middle of a stream ends that stream as a reset.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/hy2_server"
need_tools nginx dnsmasq curl openssl
[ -x "$FIX" ] || { echo "FAIL hy2_server not built at $FIX"; exit 1; }

web_start 50
dns_start
tls_certs
GENERAL="ca-file = $T/tls/ca.pem"

# fixture_start ARGS...: the server on ports $HP..$HP+3.
fixture_start() {
  for _ in $(seq 10); do
    HP=$(freeport 4)
    : >"$T/hy2.out"
    "$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --ports "$HP-$((HP + 3))" "$@" \
      >"$T/hy2.out" 2>"$T/hy2.log" &
    FPID=$!
    PIDS+=($FPID)
    for _ in $(seq 50); do
      grep -q ready "$T/hy2.out" && return 0
      kill -0 "$FPID" 2>/dev/null || break
      sleep 0.05
    done
  done
  echo "FAIL hy2_server did not start"; cat "$T/hy2.log"; exit 1
}
fixture_stop() {
  kill "$FPID" 2>/dev/null
  wait "$FPID" 2>/dev/null
}

# A UDP echo for the datagram check.
ECHO=$(freeport)
/usr/bin/python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', $ECHO))
while True:
    d, a = s.recvfrom(65536)
    s.sendto(d, a)
" &
PIDS+=($!)

ENTRY="sni=proxy.test, password=pw-1, obfs=salamander, obfs-password=salt-pass"
fixture_start --password pw-1 --obfs salt-pass
quor_start "p = hysteria2, 127.0.0.1, $HP, $ENTRY, port-hopping=$HP-$((HP + 3)), port-hopping-interval=2, download-bandwidth=100 Mbps"
# Slowed to about 12 s, so that the 5 s hop falls well inside the transfer
# even where curl runs ahead of its rate for a while.
rm -f "$T/got"
if curl -sf --max-time 60 --limit-rate 4M --proxy "socks5h://127.0.0.1:$MIX" -o "$T/got" "http://127.0.0.1:$WEB/big.bin" &&
  [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$BIGSUM" ]; then
  ok "50 MB over Salamander on a port range with the same sha256"
else
  bad "50 MB fetch"
  tail -20 "$T/quor.out"
  tail -5 "$T/hy2.log"
fi
if grep -q "\[udphop 'p'\] port hop" "$T/quor.out"; then
  ok "the client hopped ports during the transfer"
else
  bad "no port hop logged"
fi
udp_ok "hysteria2"
got=$(/usr/bin/python3 - "$MIX" "$ECHO" <<'PY'
import os, socket, struct, sys
mix, echo = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(("127.0.0.1", mix), timeout=5)
c.sendall(b"\x05\x01\x00"); c.recv(2)
c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = c.recv(10)
port = struct.unpack(">H", r[8:10])[0]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
payload = os.urandom(1200)
u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo) + payload, ("127.0.0.1", port))
d, _ = u.recvfrom(4096)
print("same" if d[10:] == payload else "differs %d" % len(d))
PY
)
[ "$got" = same ] && ok "1,200-byte UDP payload echoed byte-identical" || { bad "UDP echo: $got"; tail -20 "$T/quor.out"; }
quor_stop
fixture_stop

# A wrong password: the auth message within about 10 s.
fixture_start --password right
quor_start "p = hysteria2, 127.0.0.1, $HP, sni=proxy.test, password=wrong"
start=$(date +%s)
curl -sf --max-time 15 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"
took=$(($(date +%s) - start))
if log_has "[hy2 'p'] auth failed (HTTP 404): wrong password, or peer is not a Hysteria2 server" && [ "$took" -le 11 ]; then
  ok "wrong password refused with the auth message in ${took} s"
else
  bad "wrong password: no auth message (took ${took} s)"
  tail -20 "$T/quor.out"
fi
quor_stop
fixture_stop

# A server without UDP: one warning, DNS through it gets no answer.
fixture_start --password pw-2 --no-udp
quor_start "p = hysteria2, 127.0.0.1, $HP, sni=proxy.test, password=pw-2"
curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/" || true
python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test >/dev/null 2>&1
python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test >/dev/null 2>&1
n=$(grep -c "server UDP not enabled (Hysteria-UDP: false): UDP unavailable" "$T/quor.out")
[ "$n" = 1 ] && ok "server without UDP reported once" || { bad "server without UDP: $n warnings"; tail -20 "$T/quor.out"; }
quor_stop
fixture_stop

# A server that closes the connection 100 kB into a stream, which it never
# ends: every byte before the cut reaches the client, then a reset (an end
# would pass the cut as a complete file), and one line names the proxy at the
# default level.
CUT=102400
fixture_start --password pw-3 --cut-after "$CUT"
quor_start "p = hysteria2, 127.0.0.1, $HP, sni=proxy.test, password=pw-3"
got=$(/usr/bin/python3 - "$MIX" "$WEB" "$T/www/big.bin" <<'PY'
import socket, struct, sys
mix, web, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
c = socket.create_connection(("127.0.0.1", mix), timeout=20)
c.sendall(b"\x05\x01\x00"); c.recv(2)
c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web))
c.recv(10)
c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
data, end = b"", "timeout"
try:
    while True:
        d = c.recv(65536)
        if not d:
            end = "eof"
            break
        data += d
except ConnectionResetError:
    end = "reset"
except socket.timeout:
    pass
body = data.split(b"\r\n\r\n", 1)[-1]
whole = open(path, "rb").read(len(body))
print(end, len(data), "prefix" if body == whole else "differs")
PY
)
[ "$got" = "reset $CUT prefix" ] && ok "connection cut mid-stream: all $CUT bytes, then a reset" ||
  { bad "connection cut mid-stream: got '$got', not 'reset $CUT prefix'"; tail -20 "$T/quor.out"; tail -5 "$T/hy2.log"; }
n=$(grep -cE "^[EWI] [0-9:.]+ \[hy2 'p'\] the connection ended .* with 1 TCP stream\(s\) unfinished" "$T/quor.out")
[ "$n" = 1 ] && ok "the cut is logged once, naming the proxy" || { bad "the cut logged $n times"; tail -20 "$T/quor.out"; }
quor_stop
fixture_stop

exit $fail
