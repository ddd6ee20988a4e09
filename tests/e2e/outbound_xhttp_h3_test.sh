#!/usr/bin/env bash
# VLESS over xhttp over HTTP/3 end to end: quor speaks xhttp over QUIC to
# the HTTP/3 test server of tests/fixtures/xhttp (on the QUIC test server),
# which relays each session to Debian's v2ray (VLESS over plain TCP) and on
# to nginx. curl through quor fetches a 20 MB file with the same sha256 in
# every mode, and an upload of 3 MB arrives whole; the server's request log
# shows each mode's requests.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
SERVER="$(dirname "$CLI")/fixtures/xhttp_h3_server"
need_tools v2ray openssl nginx dnsmasq curl
[ -x "$SERVER" ] || { echo "FAIL xhttp_h3_server not built"; exit 1; }

web_start 20
dns_start
tls_certs
UUID=3f1c2b8e-9d47-4a15-8c6e-2b7d90e4a1f3
vless_tcp_start "$UUID"
SINK=$(freeport)
python3 "$(dirname "$0")/lib/upload_check.py" sink "$SINK" 3000000 >"$T/sink.out" 2>&1 &
PIDS+=($!)
waitport "$SINK" || { echo "FAIL upload sink did not start"; cat "$T/sink.out"; exit 1; }
head -c 3000000 /dev/urandom >"$T/up.bin"
UPSUM=$(sha256sum "$T/up.bin" | cut -d' ' -f1)

# h3_start LOG: a fresh server on $XH (it takes one QUIC connection at a time).
h3_start() {
  "$SERVER" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --backend "$VLT" >"$T/h3.out" 2>"$1" &
  H3PID=$!
  PIDS+=($H3PID)
  XH=$(fixture_port h3) || { echo "FAIL xhttp_h3_server did not start"; cat "$1"; exit 1; }
}

FETCH_SECS=90
GENERAL="ca-file = $T/tls/ca.pem"
SID='[0-9a-f]\{8\}-[0-9a-f]\{4\}-4[0-9a-f]\{3\}-[89ab][0-9a-f]\{3\}-[0-9a-f]\{12\}'
for mode in packet-up stream-up stream-one; do
  h3_start "$T/h3-$mode.log"
  quor_start "p = vless, 127.0.0.1, $XH, uuid=$UUID, sni=proxy.test, alpn=h3, network=xhttp, xhttp-path=/xh?ed=1, xhttp-mode=$mode"
  fetch_ok "xhttp $mode over HTTP/3"
  GOT=$(python3 "$(dirname "$0")/lib/upload_check.py" send "$MIX" "$SINK" "$T/up.bin")
  [ "$GOT" = "$UPSUM" ] && ok "$mode: an upload of 3 MB over HTTP/3 arrives whole" ||
    { bad "$mode upload over HTTP/3 gave '$GOT'"; tail -20 "$T/quor.out"; }
  L="$T/h3-$mode.log"
  case $mode in
    packet-up) grep -q "^request :method=GET;:scheme=https;:authority=proxy.test;:path=/xh/$SID?ed=1;$" "$L" &&
                 grep -q "^request :method=POST;:scheme=https;:authority=proxy.test;:path=/xh/$SID/0?ed=1;$" "$L" ;;
    stream-up) grep -q "^request :method=GET;:scheme=https;:authority=proxy.test;:path=/xh/$SID?ed=1;$" "$L" &&
                 grep -q "^request :method=POST;:scheme=https;:authority=proxy.test;:path=/xh/$SID?ed=1;$" "$L" &&
                 ! grep -q "^request :method=POST;.*:path=/xh/$SID/[0-9]" "$L" ;;
    stream-one) grep -q "^request :method=POST;:scheme=https;:authority=proxy.test;:path=/xh/?ed=1;$" "$L" &&
                 ! grep -q "method=GET" "$L" ;;
  esac && ok "$mode: the server saw the mode's requests over HTTP/3" || { bad "$mode requests"; cat "$L"; }
  log_has "enabled xhttp transport mode=$mode http=3 path='/***?ed=***' host=''" && ok "$mode: quor enabled xhttp over HTTP/3" ||
    bad "$mode: the enabling line"
  quor_stop
  kill "$H3PID" 2>/dev/null
done
grep -q "/xh" "$T/quor.all" "$T/quor.out" && bad "the path shows in quor's log" || ok "the path stays out of quor's log"

exit $fail
