#!/usr/bin/env bash
# quor as a Shadowsocks server (ss-listen) end to end, routed DIRECT to local
# targets: shadowsocks-libev's ss-local (curl through its SOCKS5 port) and
# ss-tunnel (DNS over UDP to dnsmasq) for the legacy AEAD methods; an
# independent 2022 client (tests/support/ss2022_peer.py) for the 2022 methods;
# a wrong password and a replayed connection never reach the target; an
# upload cut inside a chunk reaches it as a reset, never as an orderly end.
# ctest-label: sanitized
set -u
CLI="$1"
SRC="${QUOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
PEER="$SRC/tests/support/ss2022_peer.py"
source "$(dirname "$0")/lib/harness.sh"

need_tools ss-local ss-tunnel dnsmasq dig curl python3 b3sum

WEB=$(freeport tcp); DNSQ=$(freeport udp); DNSL=$(freeport udp)
mkdir -p "$T/www"
head -c 2000000 /dev/urandom >"$T/www/file.bin"
python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
PIDS+=($!)
dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
  --bind-interfaces --address=/name.test/10.1.2.3 --address=/web.test/127.0.0.1 >"$T/dnsmasq.log" 2>&1 &
PIDS+=($!)
waitport "$WEB" || { echo "FAIL web server did not start"; exit 1; }
for _ in $(seq 50); do
  [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNSQ" name.test A)" = "10.1.2.3" ] && break
  sleep 0.1
done
URL="http://127.0.0.1:$WEB/file.bin"
requests() { grep -c 'GET /file.bin' "$T/web.log"; }

# start_quor CIPHER PASSWORD: ss-listen on a free port; the start line must name it.
start_quor() {
  SS=$(freeport tcp)
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
ss-listen = 127.0.0.1:$SS, cipher=$1, password=$2, udp=true
dns-server = 127.0.0.1:$DNSQ
dns-listen = 127.0.0.1:$DNSL
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/

[Tun]
fake-ip = true

[Rule]
FINAL,DIRECT
CONF
  "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  for _ in $(seq 100); do
    grep -qF "ss inbound 'ss-in' listening on 127.0.0.1:$SS ($1, udp=on)" "$T/quor.out" && return 0
    sleep 0.05
  done
  echo "FAIL quor did not start ($1)"; cat "$T/quor.out"; exit 1
}
stop_quor() {
  kill "$QPID" 2>/dev/null
  wait "$QPID" 2>/dev/null
}

# Legacy AEAD methods with shadowsocks-libev as the client.
for method in aes-256-gcm chacha20-ietf-poly1305; do
  start_quor "$method" "legacy-pass"
  SOCKS=$(freeport tcp); TUN=$(freeport udp)
  ss-local -s 127.0.0.1 -p "$SS" -b 127.0.0.1 -l "$SOCKS" -k legacy-pass -m "$method" >"$T/ss-local.log" 2>&1 &
  LPID=$!
  ss-tunnel -s 127.0.0.1 -p "$SS" -b 127.0.0.1 -l "$TUN" -k legacy-pass -m "$method" -U \
    -L "127.0.0.1:$DNSQ" >"$T/ss-tunnel.log" 2>&1 &
  TPID=$!
  PIDS+=($LPID $TPID)
  waitport "$SOCKS" || bad "$method: ss-local did not listen"
  rm -f "$T/got"
  if curl -sf --max-time 20 --socks5-hostname "127.0.0.1:$SOCKS" -o "$T/got" "$URL" && cmp -s "$T/got" "$T/www/file.bin"; then
    ok "$method: curl through ss-local and ss-listen"
  else
    bad "$method: curl through ss-local and ss-listen"
  fi
  ans=""
  for _ in $(seq 20); do
    ans=$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$TUN" name.test A)
    [ "$ans" = "10.1.2.3" ] && break
  done
  [ "$ans" = "10.1.2.3" ] && ok "$method: ss-tunnel DNS to dnsmasq" || bad "$method: ss-tunnel DNS gave '$ans'"
  kill "$LPID" "$TPID" 2>/dev/null; wait "$LPID" "$TPID" 2>/dev/null

  # A wrong password: the connection dies, nothing reaches the web server.
  before=$(requests)
  ss-local -s 127.0.0.1 -p "$SS" -b 127.0.0.1 -l "$SOCKS" -k wrong-pass -m "$method" >"$T/ss-local.log" 2>&1 &
  LPID=$!
  PIDS+=($LPID)
  waitport "$SOCKS"
  if curl -sf --max-time 5 --socks5-hostname "127.0.0.1:$SOCKS" -o /dev/null "$URL"; then
    bad "$method: wrong password fetched"
  elif [ "$(requests)" = "$before" ]; then
    ok "$method: wrong password refused"
  else
    bad "$method: wrong password reached the target"
  fi
  kill "$LPID" 2>/dev/null; wait "$LPID" 2>/dev/null
  stop_quor
done

# 2022 methods with the independent client: a fetch, a DNS query, a replay.
# END: a target that writes how each connection ended (an orderly end or a
# reset) and the bytes it got, one line per connection, to $T/ends.
END=$(freeport tcp)
python3 - "$END" >"$T/ends" 2>"$T/ends.err" <<'PY' &
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
def serve(c):
    got = b""
    try:
        while True:
            d = c.recv(65536)
            if not d:
                how = "eof"
                break
            got += d
    except ConnectionResetError:
        how = "reset"
    print(how, got.decode(errors="replace"), flush=True)
    c.close()
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
PY
PIDS+=($!)
waitport "$END" || { echo "FAIL end recorder did not start"; cat "$T/ends.err"; exit 1; }
printf 'GET /file.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >"$T/request"
dnsq=$(python3 -c 'import struct
q=struct.pack(">HHHHHH",0x1234,0x0100,1,0,0,0)+b"".join(bytes([len(p)])+p.encode() for p in "name.test".split("."))+b"\0"+struct.pack(">HH",1,1)
print(q.hex())')
i=0
for method in 2022-blake3-aes-128-gcm 2022-blake3-aes-256-gcm 2022-blake3-chacha20-poly1305; do
  i=$((i + 1))
  if [ "$method" = 2022-blake3-aes-128-gcm ]; then psk=$(head -c 16 /dev/urandom | base64); else psk=$(head -c 32 /dev/urandom | base64); fi
  start_quor "$method" "$psk"
  if python3 "$PEER" tcp "$method" "$psk" 127.0.0.1 "$SS" 127.0.0.1 "$WEB" "$T/request" >"$T/resp" 2>"$T/peer.err" &&
    python3 -c 'import sys
d=open(sys.argv[1],"rb").read(); b=d[d.index(b"\r\n\r\n")+4:]
sys.exit(0 if d.startswith(b"HTTP/1.0 200") and b==open(sys.argv[2],"rb").read() else 1)' "$T/resp" "$T/www/file.bin"; then
    ok "$method: fetch through ss-listen"
  else
    bad "$method: fetch through ss-listen"; cat "$T/peer.err"
  fi
  out=$(python3 "$PEER" udp "$method" "$psk" 127.0.0.1 "$SS" 127.0.0.1 "$DNSQ" "$dnsq" 2>&1)
  # The answer's last four bytes are the A record.
  case "$out" in
    "packet_id=0 from=127.0.0.1:$DNSQ payload=1234"*0a010203) ok "$method: DNS over UDP to dnsmasq" ;;
    *) bad "$method: DNS over UDP gave '$out'" ;;
  esac
  if [ $i = 1 ]; then
    before=$(requests)
    out=$(SS_SEND_TWICE=1 python3 "$PEER" tcp "$method" "$psk" 127.0.0.1 "$SS" 127.0.0.1 "$WEB" "$T/request" 2>&1)
    sleep 0.3
    if [ "$(echo "$out" | sed -n 2p)" = "round2:closed" ] && [ "$(requests)" = $((before + 1)) ] &&
      grep -qF "[ss-in] salt seen again within the time window — rejected as replay" "$T/quor.out"; then
      ok "$method: replayed connection refused"
    else
      bad "$method: replay: $(echo "$out" | cut -c1-80), requests $before -> $(requests)"
    fi
    # An upload that ends inside a chunk reaches the target as a reset, so
    # it never looks complete there; one whose last chunk is whole ends.
    printf 'upload head ' >"$T/head"
    for end in clean cut; do
      n=$(wc -l <"$T/ends")
      SS_UPLOAD_END=$end python3 "$PEER" tcp "$method" "$psk" 127.0.0.1 "$SS" 127.0.0.1 "$END" "$T/head" 2>"$T/peer.err"
      for _ in $(seq 100); do [ "$(wc -l <"$T/ends")" -gt "$n" ] && break; sleep 0.05; done
      line=$(sed -n "$((n + 1))p" "$T/ends")
      case "$end:$line" in
        "clean:eof upload head upload tail") ok "$method: a whole last chunk ends the upload cleanly" ;;
        "cut:reset"*) ok "$method: an upload cut inside a chunk resets the target" ;;
        *) bad "$method: upload ending $end: the target saw '$line'"; cat "$T/peer.err" ;;
      esac
    done
    # A fake IP handed out by quor's DNS listener maps back to its name;
    # one without a mapping is refused for TCP and UDP alike.
    fake=$(dig +short +time=2 +tries=1 @127.0.0.1 -p "$DNSL" web.test A)
    before=$(requests)
    if [ -n "$fake" ] && python3 "$PEER" tcp "$method" "$psk" 127.0.0.1 "$SS" "$fake" "$WEB" "$T/request" >"$T/resp" 2>&1 &&
      head -c 12 "$T/resp" | grep -q "HTTP/1.0 200" && grep -qF "[ss-in] ss-in request for $fake:$WEB" "$T/quor.out"; then
      ok "$method: fake IP $fake maps back to web.test"
    else
      bad "$method: fake IP '$fake' fetch"
    fi
    python3 "$PEER" tcp "$method" "$psk" 127.0.0.1 "$SS" 198.18.255.254 "$WEB" "$T/request" >/dev/null 2>&1
    rc1=$?
    SS_UDP_TIMEOUT=1 python3 "$PEER" udp "$method" "$psk" 127.0.0.1 "$SS" 198.18.255.253 "$DNSQ" "$dnsq" >/dev/null 2>&1
    rc2=$?
    if [ $rc1 = 3 ] && [ $rc2 = 3 ] && [ "$(requests)" = $((before + 1)) ] &&
      grep -qF "[fake-ip] 198.18.255.254:$WEB is a stale fake IP" "$T/quor.out"; then
      ok "$method: stale fake IP refused"
    else
      bad "$method: stale fake IP (tcp $rc1, udp $rc2)"
    fi
    wrong=$(head -c 16 /dev/urandom | base64)
    before=$(requests)
    if python3 "$PEER" tcp "$method" "$wrong" 127.0.0.1 "$SS" 127.0.0.1 "$WEB" "$T/request" >/dev/null 2>&1; then
      bad "$method: wrong PSK fetched"
    elif [ "$(requests)" = "$before" ] &&
      grep -qF "[ss-in] fixed header decryption failed — wrong PSK or not SS traffic" "$T/quor.out"; then
      ok "$method: wrong PSK refused"
    else
      bad "$method: wrong PSK"
    fi
  fi
  stop_quor
done

# Start-up refusals end with code 1 and their messages.
check_refusal() {
  printf '[General]\nss-listen = %s\n' "$1" >"$T/bad.conf"
  timeout 10 "$CLI" -c "$T/bad.conf" >"$T/bad.out" 2>&1
  rc=$?
  if [ "$rc" = 1 ] && grep -qF -- "$2" "$T/bad.out"; then ok "refused: $2"; else bad "refusal '$2' (exit $rc)"; cat "$T/bad.out"; fi
}
check_refusal "127.0.0.1:1, cipher=rc4-md5, password=x" "[ss-in] ss-cipher is invalid:"
check_refusal "127.0.0.1:1, cipher=2022-blake3-aes-128-gcm, password=c2hvcnQ=" "[ss-in] ss-password is invalid:"
check_refusal "nonsense, cipher=aes-128-gcm, password=x" "ss-listen address format error: nonsense"
check_refusal "999.1.1.1:1, cipher=aes-128-gcm, password=x" "[ss-in] failed to start: Config"

exit $fail
