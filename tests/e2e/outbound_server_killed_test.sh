#!/usr/bin/env bash
# Proxy servers killed mid-download: Debian's trojan, Debian's v2ray as a
# VLESS server over TLS and over WebSocket in TLS and as a Trojan server
# over WebSocket (plain and in TLS) and as a Shadowsocks server over
# WebSocket (plain and in TLS), and the AnyTLS test server. Each ends a
# normal connection with close_notify (and a WebSocket close frame); killed,
# its connection just ends. curl, fetching a rate-limited file through
# quor's mixed listener, must then see a reset (exit 56) after the bytes
# that came, never a clean short end, and quor says so once at the default
# level. A whole download through each ends cleanly, with the same sha256.
# Over WebSocket the close frame is the end whatever protocol rides on it:
# Shadowsocks has no end marker of its own.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
need_tools trojan v2ray openssl nginx dnsmasq curl python3

web_start 20
dns_start
tls_certs
SLOW=$(freeport)
nginx_start slow "$SLOW" "  access_log off;
  server { listen 127.0.0.1:$SLOW; root $T/www; limit_rate 2m; }"
GENERAL="ca-file = $T/tls/ca.pem"
UUID=3f6c1a2e-5b7d-4e8f-9a0b-1c2d3e4f5a6b
TLSIN="\"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"$T/tls/server.pem\", \"keyFile\": \"$T/tls/server.key\"}]}"

# peer_start KIND PORT: the server of one case on PORT, its pid in PEER.
peer_start() {
  local kind=$1 port=$2 in
  case $kind in
    trojan)
      cat >"$T/trojan.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $port, "remote_addr": "127.0.0.1",
 "remote_port": $WEB, "password": ["tj-pass"], "log_level": 1,
 "ssl": {"cert": "$T/tls/server.pem", "key": "$T/tls/server.key", "alpn": ["http/1.1"]}}
JSON
      trojan -c "$T/trojan.json" >"$T/peer.log" 2>&1 &
      ;;
    anytls)
      /usr/bin/python3 "$(dirname "$0")/../fixtures/anytls/anytls_server.py" --cert "$T/tls/server.pem" \
        --key "$T/tls/server.key" --password any-pw --port "$port" >/dev/null 2>"$T/peer.log" &
      ;;
    *)
      case $kind in
        vless-tls) in="\"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"$UUID\"}], \"decryption\": \"none\"},
          \"streamSettings\": {\"network\": \"tcp\", $TLSIN}" ;;
        vless-ws-tls) in="\"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"$UUID\"}], \"decryption\": \"none\"},
          \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/vl\"}, $TLSIN}" ;;
        trojan-ws) in="\"protocol\": \"trojan\", \"settings\": {\"clients\": [{\"password\": \"tj-pass\"}]},
          \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/tj\"}}" ;;
        trojan-ws-tls) in="\"protocol\": \"trojan\", \"settings\": {\"clients\": [{\"password\": \"tj-pass\"}]},
          \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/tj\"}, $TLSIN}" ;;
        ss-ws) in="\"protocol\": \"shadowsocks\",
          \"settings\": {\"method\": \"aes-128-gcm\", \"password\": \"ss-pass\", \"network\": \"tcp\"},
          \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/ss\"}}" ;;
        ss-ws-tls) in="\"protocol\": \"shadowsocks\",
          \"settings\": {\"method\": \"aes-128-gcm\", \"password\": \"ss-pass\", \"network\": \"tcp\"},
          \"streamSettings\": {\"network\": \"ws\", \"wsSettings\": {\"path\": \"/ss\"}, $TLSIN}" ;;
      esac
      cat >"$T/v2ray.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, $in}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
      v2ray -config "$T/v2ray.json" >"$T/peer.log" 2>&1 &
      ;;
  esac
  PEER=$!
  PIDS+=($PEER)
  waitport "$port" 10 || { echo "FAIL the $kind server did not start"; cat "$T/peer.log"; exit 1; }
}

# case_run KIND ENTRY LINE: a download cut by killing the server, then a
# whole one through a new server on the same port.
case_run() {
  local kind=$1 entry=$2 line=$3 port got rc from size
  port=$(freeport)
  peer_start "$kind" "$port"
  quor_start "p = $(eval echo "$entry")"
  from=$(($(wc -l <"$T/quor.out") + 1))
  rm -f "$T/cut.bin"
  curl -s --max-time 60 --proxy "socks5h://127.0.0.1:$MIX" -o "$T/cut.bin" "http://127.0.0.1:$SLOW/big.bin" &
  got=$!
  for _ in $(seq 200); do
    size=$(stat -c %s "$T/cut.bin" 2>/dev/null || echo 0)
    [ "$size" -ge 1000000 ] && break
    sleep 0.05
  done
  kill -9 "$PEER"
  wait "$PEER" 2>/dev/null
  wait "$got"
  rc=$?
  size=$(stat -c %s "$T/cut.bin" 2>/dev/null || echo 0)
  [ "$rc" = 56 ] && [ "$size" -lt $((WEBMB * 1048576)) ] && ok "$kind: killed server, curl sees a reset after $size bytes" ||
    bad "$kind: killed server, curl exit $rc after $size bytes (want 56: a reset, not a clean end)"
  for _ in $(seq 30); do tail -n +"$from" "$T/quor.out" | grep -qF -- "$line" && break; sleep 0.1; done
  [ "$(tail -n +"$from" "$T/quor.out" | grep -cF -- "$line")" = 1 ] && ok "$kind: one line says '$line'" ||
    { bad "$kind: no single line '$line'"; tail -n +"$from" "$T/quor.out" | grep -E "^(W|E) |cut" | tail -5; }
  peer_start "$kind" "$port"
  from=$(($(wc -l <"$T/quor.out") + 1))
  fetch_ok "$kind, normal end"
  tail -n +"$from" "$T/quor.out" | grep -F "cut short" && bad "$kind: a normal end was called a cut"
  quor_stop
  kill "$PEER" 2>/dev/null
}

NOTIFY="] the server ended the connection without a TLS close_notify: the data may be cut short"
case_run trojan 'trojan, 127.0.0.1, $port, password=tj-pass, sni=proxy.test' "[tls 'p'$NOTIFY"
case_run vless-tls 'vless, 127.0.0.1, $port, uuid=$UUID, sni=proxy.test' "[tls 'p'$NOTIFY"
case_run vless-ws-tls 'vless, 127.0.0.1, $port, uuid=$UUID, sni=proxy.test, network=ws, ws-path=/vl' \
  "[tls 'p'$NOTIFY"
case_run trojan-ws 'trojan, 127.0.0.1, $port, password=tj-pass, tls=false, network=ws, ws-path=/tj' \
  "[ws 'p'] the server ended the connection without a WebSocket close frame: the data may be cut short"
case_run trojan-ws-tls 'trojan, 127.0.0.1, $port, password=tj-pass, sni=proxy.test, network=ws, ws-path=/tj' \
  "[tls 'p'$NOTIFY"
WSCLOSE="[ws 'p'] the server ended the connection without a WebSocket close frame: the data may be cut short"
case_run ss-ws 'ss, 127.0.0.1, $port, cipher=aes-128-gcm, password=ss-pass, network=ws, ws-path=/ss' "$WSCLOSE"
case_run ss-ws-tls \
  'ss, 127.0.0.1, $port, cipher=aes-128-gcm, password=ss-pass, tls=true, sni=proxy.test, network=ws, ws-path=/ss' \
  "$WSCLOSE"
case_run anytls 'anytls, 127.0.0.1, $port, password=any-pw, sni=proxy.test' "[tls 'p'$NOTIFY"
exit $fail
