#!/usr/bin/env bash
# Remote servers that send 100 kB and then break off inside their next
# Shadowsocks chunk, Snell record, Mieru segment or AnyTLS frame
# (tests/fixtures/hostile/cut_codec_server.py, and the Snell and Mieru test
# servers with --cut-after), or after it with a reset, bytes that are no TLS,
# a spoiled chunk or an AnyTLS alert. For each: the local client gets every
# byte before the break and then a reset, never a clean end, and quor says
# what happened in one line at the default log level.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
SNELL="$(dirname "$CLI")/fixtures/snell_server"
MIERU="$(dirname "$CLI")/fixtures/mieru_server"
need_tools openssl python3 b3sum
[ -x "$SNELL" ] && [ -x "$MIERU" ] || { echo "FAIL snell_server or mieru_server not built beside $CLI"; exit 1; }
CUT=102400

tls_certs
python3 -u "$FIX/cut_codec_server.py" --cert "$T/tls/server.pem" --key "$T/tls/server.key" >"$T/ports" \
  2>"$T/fixture.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/ports" && break; sleep 0.1; done
grep -q '^ready' "$T/ports" || { echo "FAIL fixture did not start"; cat "$T/fixture.err"; exit 1; }
port() { awk -v c="$1" '$1 == c { print $2 }' "$T/ports"; }
fixture_start_as snell "$SNELL" --psk cut-psk --version 4 --cut-after $CUT
SNELL_PORT=$FP
fixture_start_as mieru "$MIERU" --user alice --password cut-pw --cut-after $CUT
MIERU_PORT=$FP

MIX=$(freeport)
NOWHERE=$(freeport)
PSK16=AAECAwQFBgcICQoLDA0ODw==
PSK32=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$NOWHERE
proxy-test-url = http://127.0.0.1:$NOWHERE/
internet-test-url = http://127.0.0.1:$NOWHERE/
ca-file = $T/tls/ca.pem

[Host]
tls.via.test = 127.0.0.1

[Proxy]
ss-aes = ss, 127.0.0.1, $(port ss-aes-128-gcm-half), cipher=aes-128-gcm, password=cut-pw
ss-chacha = ss, 127.0.0.1, $(port ss-chacha20-ietf-poly1305-half), cipher=chacha20-ietf-poly1305, password=cut-pw
ss-2022-aes = ss, 127.0.0.1, $(port ss-2022-blake3-aes-128-gcm-half), cipher=2022-blake3-aes-128-gcm, password=$PSK16
ss-2022-chacha = ss, 127.0.0.1, $(port ss-2022-blake3-chacha20-poly1305-half), cipher=2022-blake3-chacha20-poly1305, password=$PSK32
ss-spoil = ss, 127.0.0.1, $(port ss-aes-128-gcm-spoil), cipher=aes-128-gcm, password=cut-pw
snell-cut = snell, 127.0.0.1, $SNELL_PORT, psk=cut-psk, version=4
mieru-cut = mieru, 127.0.0.1, $MIERU_PORT, username=alice, password=cut-pw
anytls-half = anytls, 127.0.0.1, $(port anytls-half), password=any-pw, sni=tls.via.test
anytls-reset = anytls, 127.0.0.1, $(port anytls-reset), password=any-pw, sni=tls.via.test
anytls-garbage = anytls, 127.0.0.1, $(port anytls-garbage), password=any-pw, sni=tls.via.test
anytls-alert = anytls, 127.0.0.1, $(port anytls-alert), password=any-pw, sni=tls.via.test

[Rule]
DOMAIN-SUFFIX,ss-aes.test,ss-aes
DOMAIN-SUFFIX,ss-chacha.test,ss-chacha
DOMAIN-SUFFIX,ss-2022-aes.test,ss-2022-aes
DOMAIN-SUFFIX,ss-2022-chacha.test,ss-2022-chacha
DOMAIN-SUFFIX,ss-spoil.test,ss-spoil
DOMAIN-SUFFIX,snell-cut.test,snell-cut
DOMAIN-SUFFIX,mieru-cut.test,mieru-cut
DOMAIN-SUFFIX,anytls-half.test,anytls-half
DOMAIN-SUFFIX,anytls-reset.test,anytls-reset
DOMAIN-SUFFIX,anytls-garbage.test,anytls-garbage
DOMAIN-SUFFIX,anytls-alert.test,anytls-alert
FINAL,REJECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
waitport "$MIX" || { echo "FAIL quor did not listen"; tail -30 "$T/quor.out"; exit 1; }

# probe NAME: a SOCKS5 client through quor to NAME.test sends a request and
# reads to the end; prints the byte count, whether they are the fixture's
# pattern, and how the stream ended (eof, reset or another error).
probe() {
  timeout 30 python3 - "$MIX" "$1.test" "$CUT" <<'PY'
import socket, struct, sys
port, host, cut = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 80))
head = b""
while len(head) < 10:
    head += s.recv(10 - len(head))
assert head[1] == 0, head
s.sendall(b"GET / HTTP/1.0\r\n\r\n")
got, end = b"", "eof"
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except ConnectionResetError:
    end = "reset"
except OSError as e:
    end = "error:" + type(e).__name__
intact = "intact" if got == bytes(i % 251 for i in range(len(got))) else "garbled"
print(len(got), intact, end)
PY
}

# row NAME LINE: every byte before the cut, then a reset; LINE once in the log.
row() {
  local name=$1 line=$2 got n
  got=$(probe "$name")
  [ "$got" = "$CUT intact reset" ] && ok "$name: $CUT bytes, then a reset" ||
    bad "$name: the client got '$got', not '$CUT intact reset'"
  if log_has "$line"; then
    n=$(grep -cF -- "$line" "$T/quor.out")
    [ "$n" = 1 ] && ok "$name: one line '$line'" || bad "$name: '$line' logged $n times"
  else
    bad "$name: no line '$line'"
    tail -15 "$T/quor.out"
  fi
}

# A payload chunk of 1,000 bytes (1,016 sealed) of which 508 came.
for p in ss-aes ss-chacha ss-2022-aes ss-2022-chacha; do
  row "$p" "[ss] '$p' the server ended the connection 508 bytes before the end of a chunk: the transfer was cut"
done
row ss-spoil "[ss] 'ss-spoil' authentication failed"
# A record of a 23-byte sealed header and 1,016 sealed bytes, of which 519 came.
row snell-cut "[snell] 'snell-cut' the server ended the connection 520 bytes before the end of a record"
row mieru-cut "[mieru] 'mieru-cut' the server ended the connection"
# A frame of 7 + 1,000 bytes of which 500 came.
row anytls-half "[anytls] 'anytls-half' the server ended the session 507 bytes before the end of a frame"
row anytls-reset "[anytls] 'anytls-reset' the session to the server failed"
row anytls-garbage "[anytls] 'anytls-garbage' the session to the server failed"
row anytls-alert "[anytls] server alert: going away"

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || { tail -40 "$T/quor.out"; cat "$T/fixture.err"; }
exit $fail
