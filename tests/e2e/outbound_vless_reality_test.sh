#!/usr/bin/env bash
# VLESS over REALITY against the Vision test server in REALITY mode (a fresh
# X25519 key, the temporary certificate signed with the session's auth key):
# the server opens the short id quor sealed into its ClientHello, and curl
# through quor fetches a 50 MB file with the same sha256, without a flow and
# with xtls-rprx-vision (https, spliced). A client holding another server's
# public key is not recognised and fetches nothing; entry checks warn.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/vision_server"
need_tools nginx dnsmasq curl openssl
[ -x "$FIX" ] || { echo "FAIL vision_server not built at $FIX"; exit 1; }

web_start 50
dns_start
tls_certs
UUID=0d9e5c47-81b2-4f3a-b6e0-7c21a4d93f58
web_tls_start

"$FIX" --uuid "$UUID" --reality >"$T/vs.out" 2>"$T/vs.log" &
PIDS+=($!)
VS=$(fixture_port vs) || { echo "FAIL vision_server did not start"; cat "$T/vs.log"; exit 1; }
PUB=$(sed -n 's/^public-key //p' "$T/vs.out")

quor_start "p = vless, 127.0.0.1, $VS, uuid=$UUID, sni=camouflage.test, public-key=$PUB, short-id=a1b2c3"
fetch_ok "vless over REALITY"
grep -q "REALITY short-id a1b2c30000000000$" "$T/vs.log" && ok "the server opened the sealed short id" ||
  { bad "short id not seen"; cat "$T/vs.log"; }
grep -q "TLS TLSv1.3$" "$T/vs.log" && ok "REALITY runs TLS 1.3" || bad "no TLS 1.3 with the node"
quor_stop

quor_start "p = vless, 127.0.0.1, $VS, uuid=$UUID, sni=camouflage.test, public-key=$PUB, short-id=a1b2c3, flow=xtls-rprx-vision"
https_fetch_ok "Vision over REALITY"
id=$(grep "target 127.0.0.1:$NGS" "$T/vs.log" | tail -1 | sed 's/^conn \([0-9]*\) .*/\1/')
grep -q "^conn $id raw inner record from client 170303" "$T/vs.log" &&
  log_has "outbound ready (xtls-rprx-vision+splice)" && ok "Vision over REALITY splices the inner records" ||
  { bad "no splice over REALITY"; grep "^conn $id" "$T/vs.log"; }
quor_stop

# Another server's key: the node does not recognise the hello.
OTHER=$(printf '%064x' 7)
before=$(grep -c "not a REALITY hello" "$T/vs.log")
quor_start "p = vless, 127.0.0.1, $VS, uuid=$UUID, sni=camouflage.test, public-key=$OTHER, short-id=a1b2c3"
curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin" &&
  bad "a client with another key fetched" || ok "a client with another server's key fetches nothing"
[ "$(grep -c "not a REALITY hello" "$T/vs.log")" -gt "$before" ] && ok "the server did not recognise its hello" ||
  bad "the server accepted a hello sealed for another key"
quor_stop

FINAL=DIRECT quor_start "p = vless, 127.0.0.1, $VS, uuid=$UUID, sni=camouflage.test, public-key=xyz
q = vless, 127.0.0.1, $VS, uuid=$UUID, sni=camouflage.test, public-key=$PUB, short-id=123456789abcdef012"
log_has "vless 'p' public-key is invalid (must be 32-byte hex or base64url), skipped" &&
  ok "an invalid public key is reported" || bad "invalid public key not reported"
log_has "vless 'q' short-id is invalid (must be <=8 bytes hex), skipped" && ok "a too long short id is reported" ||
  bad "too long short id not reported"
quor_stop

exit $fail
