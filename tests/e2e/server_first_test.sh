#!/usr/bin/env bash
# Servers that speak first (SMTP, POP3, FTP, MySQL) through the protocols
# whose request would otherwise wait for the client's first byte: a client
# that connects through quor's SOCKS5 listener and only reads gets the
# origin's greeting, sent at once or a second later, through Shadowsocks
# (legacy methods to ss-server, 2022 methods to quor's own ss-listen), Snell
# versions 4 and 6 and Mieru (their test servers), and through VLESS (v2ray)
# and AnyTLS (its test server), which send their request without waiting.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools ss-server v2ray openssl python3
PY="$(dirname "$0")/lib/server_first.py"
FIXDIR="$(dirname "$CLI")/fixtures"
# Unused by the cases, but every profile points at local servers.
DNSQ=$(freeport)
WEB=$(freeport)

BANNER=$(freeport)
python3 "$PY" banner "$BANNER" 0 >"$T/banner.log" 2>&1 &
PIDS+=($!)
LATE=$(freeport)
python3 "$PY" banner "$LATE" 1 >"$T/late.log" 2>&1 &
PIDS+=($!)
waitport "$BANNER" && waitport "$LATE" || { echo "FAIL banner servers did not start"; exit 1; }

# greets LABEL PORT: the client that only reads gets the greeting.
greets() {
  local got
  got=$(python3 "$PY" listen "$MIX" "$2" 10)
  if [ "$got" = "220 quor-test ESMTP ready" ]; then
    ok "$1: the server's greeting arrived"
  else
    bad "$1: no greeting (got '$got')"
    tail -20 "$T/quor.out"
  fi
}
both() {
  greets "$1, greeting at once" "$BANNER"
  greets "$1, greeting after 1 s" "$LATE"
}

for method in aes-128-gcm chacha20-ietf-poly1305; do
  SSP=$(freeport)
  ss-server -s 127.0.0.1 -p "$SSP" -k "pw-$method" -m "$method" >"$T/ss-server.log" 2>&1 &
  SPID=$!
  PIDS+=($SPID)
  waitport "$SSP" || bad "$method: ss-server did not listen"
  quor_start "p = ss, 127.0.0.1, $SSP, cipher=$method, password=pw-$method"
  both "ss $method"
  quor_stop
  kill "$SPID" 2>/dev/null; wait "$SPID" 2>/dev/null
done

# 2022: quor's own ss-listen is the server.
SSP=$(freeport)
psk=$(head -c 16 /dev/urandom | base64)
mkdir -p "$T/srv"
cat >"$T/srv/quor.conf" <<CONF
[General]
loglevel = debug
ss-listen = 127.0.0.1:$SSP, cipher=2022-blake3-aes-128-gcm, password=$psk
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/srv/data" "$CLI" -c "$T/srv/quor.conf" >"$T/srv/quor.out" 2>&1 &
SRV=$!
PIDS+=($SRV)
if waitport "$SSP"; then
  quor_start "p = ss, 127.0.0.1, $SSP, cipher=2022-blake3-aes-128-gcm, password=$psk"
  both "ss 2022-blake3-aes-128-gcm"
  quor_stop
else
  bad "2022: ss-listen did not start"
  cat "$T/srv/quor.out"
fi
kill "$SRV" 2>/dev/null; wait "$SRV" 2>/dev/null

if [ -x "$FIXDIR/snell_server" ]; then
  for v in 4 6; do
    fixture_start_as snell "$FIXDIR/snell_server" --psk "psk-$v" --version "$v"
    quor_start "p = snell, 127.0.0.1, $FP, psk=psk-$v, version=$v"
    both "snell v$v"
    quor_stop
    fixture_stop
  done
else
  bad "snell_server not built at $FIXDIR"
fi

if [ -x "$FIXDIR/mieru_server" ]; then
  fixture_start_as mieru "$FIXDIR/mieru_server" --user alice --password "pa ss"
  quor_start "p = mieru, 127.0.0.1, $FP, username=alice, password=pa ss"
  both "mieru"
  quor_stop
  fixture_stop
else
  bad "mieru_server not built at $FIXDIR"
fi

vless_tcp_start 6f1d2b8e-3c4a-4e5f-9a0b-1c2d3e4f5a6b
quor_start "p = vless, 127.0.0.1, $VLT, uuid=6f1d2b8e-3c4a-4e5f-9a0b-1c2d3e4f5a6b, tls=false"
both "vless"
quor_stop

tls_certs
GENERAL="ca-file = $T/tls/ca.pem"
fixture_start_as anytls /usr/bin/python3 "$(dirname "$0")/../fixtures/anytls/anytls_server.py" \
  --cert "$T/tls/server.pem" --key "$T/tls/server.key" --password "any-pw"
quor_start "p = anytls, 127.0.0.1, $FP, password=any-pw, sni=proxy.test"
both "anytls"
quor_stop
fixture_stop

exit $fail
