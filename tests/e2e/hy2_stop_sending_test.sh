#!/usr/bin/env bash
# A Hysteria2 server that stops reading a stream (STOP_SENDING) while the
# client's upload waits for room, and leaves its download open: the write
# fails, and once the download has been idle for the relay's minute the
# client, which never reads, is reset, instead of waiting on for minutes.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/hy2_server"
need_tools nginx dnsmasq openssl python3
[ -x "$FIX" ] || { echo "FAIL hy2_server not built at $FIX"; exit 1; }

web_start 1
dns_start
tls_certs
GENERAL="ca-file = $T/tls/ca.pem"

# A target that takes the upload and never answers.
SINK=$(freeport)
/usr/bin/python3 -c "
import socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $SINK))
s.listen(8)
def drain(c):
    while c.recv(65536):
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
" &
PIDS+=($!)
waitport "$SINK" || { echo "FAIL sink did not listen"; exit 1; }

HP=$(freeport)
"$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --ports "$HP" --password pw-1 \
  --stop-sending-after 200000 >"$T/hy2.out" 2>"$T/hy2.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$T/hy2.out" && break; sleep 0.05; done
grep -q ready "$T/hy2.out" || { echo "FAIL hy2_server did not start"; cat "$T/hy2.log"; exit 1; }
quor_start "p = hysteria2, 127.0.0.1, $HP, sni=proxy.test, password=pw-1"

read -r end took < <(/usr/bin/python3 - "$MIX" "$SINK" <<'PY'
import socket, struct, sys, time
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=110)
c.sendall(b"\x05\x01\x00")
c.recv(2)
c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
c.recv(10)
t = time.monotonic()
block = b"u" * 65536
try:
    while True:
        c.sendall(block)
    end = "none"
except (ConnectionResetError, BrokenPipeError):
    end = "reset"
except socket.timeout:
    end = "hung"
print(end, "%.1f" % (time.monotonic() - t))
PY
)
grep -q "stop sending after" "$T/hy2.log" && ok "the server sent STOP_SENDING" || bad "the server sent no STOP_SENDING"
if [ "$end" = reset ] && python3 -c "import sys; sys.exit(0 if $took < 95 else 1)"; then
  ok "the uploading client was reset after ${took}s"
else
  bad "the uploading client got '${end:-?}' after ${took:-?}s"
  tail -20 "$T/quor.out"
fi
exit $fail
