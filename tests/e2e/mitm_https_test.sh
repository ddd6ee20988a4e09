#!/usr/bin/env bash
# MITM end to end against nginx over TLS (its CA given as ca-file): the CA
# made in a fresh data folder (subject, extensions, P-256 key, key file
# 0600) and reused by the next start; curl trusting that CA fetches two
# pages over one client connection through the HTTP listener; s_client sees
# the MITM issuer; URL rewrite 302 and reject-img, Map Local, a response
# header-add, a body rewrite of a gzip response, a 12 MiB chunked body that
# passes unchanged; a hello without SNI or with another SNI after CONNECT
# is decided by the CONNECT host; a client that refuses the CA makes the host
# pass through; nginx stopped gives the 502 text.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/tls_site.sh"
need_tools openssl nginx dnsmasq dig curl python3 gzip

dns_start
tls_certs
tls_site_pages
head -c $((12 * 1024 * 1024)) /dev/urandom >"$T/www/big12.bin"
BIG12=$(sha256sum "$T/www/big12.bin" | cut -d' ' -f1)
tls_site_start "    gzip on;
    gzip_min_length 1;
    gzip_types text/plain;
    # No length known ahead: the body goes out chunked.
    location /big12.bin { sub_filter_types *; sub_filter 'never-in-random-bytes-zq' 'x'; }"

ORIGIN="https://tls.via.test:$NGS"
mitm_start() {
  mitm_quor_start "$NGS" "$(mitm_rewrites "$NGS")
http-response /big12\\.bin x y"
}
MKEY="$QUOR_DATA_DIR/state/mitm/ca.key"
# HTTP/1.1 to quor here; mitm_h2_test.sh covers clients that choose HTTP/2.
pcurl() { curl -s --max-time 30 --http1.1 --proxy "http://127.0.0.1:$HTTPP" "$@"; }

mitm_start
log_has "(newly generated; install and trust it on each device)" && ok "a fresh data folder generates the CA" ||
  bad "no CA generated"
TEXT=$(openssl x509 -in "$MCA" -noout -text 2>/dev/null)
echo "$TEXT" | grep -qE "Subject: .*CN ?= ?Quor MITM CA [0-9A-F]{8}" && echo "$TEXT" | grep -qE "O ?= ?Quor" &&
  ok "CA subject names Quor MITM CA with its suffix" || bad "CA subject: $(echo "$TEXT" | grep Subject:)"
echo "$TEXT" | grep -A1 "Basic Constraints: critical" | grep -q "CA:TRUE" &&
  echo "$TEXT" | grep -A1 "Key Usage: critical" | grep -q "Certificate Sign, CRL Sign" &&
  echo "$TEXT" | grep -q "Subject Key Identifier" && ok "CA extensions" || bad "CA extensions"
echo "$TEXT" | grep -q "ASN1 OID: prime256v1" && ok "CA key is P-256" || bad "CA key type"
[ "$(stat -c %a "$MKEY")" = 600 ] && ok "ca.key is 0600" || bad "ca.key mode $(stat -c %a "$MKEY")"
[ "$(stat -c %a "$(dirname "$MKEY")")" = 700 ] && ok "CA folder is 0700" || bad "CA folder mode"
FP1=$(openssl x509 -in "$MCA" -noout -fingerprint -sha256)

# Two pages over one client connection, both decrypted.
OUT=$(pcurl --cacert "$MCA" -w '|%{num_connects}|%{http_code}\n' "$ORIGIN/a.txt" "$ORIGIN/b.txt" -D "$T/heads")
[ "$OUT" = "$(printf 'page A\n|1|200\npage B\n|0|200')" ] && ok "two pages over one client connection" ||
  bad "two pages: $OUT"
grep -qi "^x-quor-mitm: yes" "$T/heads" && ok "header-add on responses" || bad "no added response header"
log_has "[MITM] http-in" && log_has "decrypting" && ok "the connection is logged as decrypted" || bad "no MITM line"
ISSUER=$(echo | openssl s_client -proxy "127.0.0.1:$HTTPP" -connect "tls.via.test:$NGS" -servername tls.via.test \
  2>/dev/null | grep -m1 "issuer=")
echo "$ISSUER" | grep -q "Quor MITM CA" && ok "s_client sees the MITM issuer" || bad "s_client issuer: $ISSUER"

# Rewrites.
H=$(pcurl --cacert "$MCA" -o /dev/null -w '%{http_code} %{redirect_url}' "$ORIGIN/old/b.txt?x=1")
[ "$H" = "302 $ORIGIN/b.txt?x=1" ] && ok "302 URL rewrite with its Location" || bad "302 rewrite: $H"
pcurl --cacert "$MCA" -o "$T/ad.gif" "$ORIGIN/x/ad.gif"
[ "$(stat -c %s "$T/ad.gif")" = 43 ] && [ "$(head -c 6 "$T/ad.gif")" = GIF89a ] && ok "reject-img gives the 43-byte GIF" ||
  bad "reject-img size $(stat -c %s "$T/ad.gif")"
B=$(pcurl --cacert "$MCA" -D "$T/mh" -w '|%{http_code}' "$ORIGIN/api/mock.json")
[ "$B" = '{"ok":true}|201' ] && grep -qi "^x-mock: 1" "$T/mh" && ok "Map Local with base64 data, status and header" ||
  bad "map local: $B"
pcurl --cacert "$MCA" --compressed -D "$T/gh" -o "$T/g.out" "$ORIGIN/g.txt"
python3 -c "print('goodbye world, goodbye again ' * 200)" >"$T/g.want"
if cmp -s "$T/g.out" "$T/g.want" && ! grep -qi "^content-encoding" "$T/gh" &&
  grep -qi "^content-length: $(stat -c %s "$T/g.want")" "$T/gh"; then
  ok "body rewrite of a gzip response: decoded, changed, right Content-Length"
else
  bad "gzip body rewrite"; cat "$T/gh"; head -c 200 "$T/g.out"
fi
pcurl --cacert "$MCA" -D "$T/bh" -o "$T/big.out" "$ORIGIN/big12.bin"
grep -qi "^transfer-encoding: chunked" "$T/bh" && [ "$(sha256sum "$T/big.out" | cut -d' ' -f1)" = "$BIG12" ] &&
  ok "a 12 MiB chunked body passes unchanged" || bad "12 MiB chunked body"
curl -s --max-time 30 --http2 --proxy "http://127.0.0.1:$HTTPP" --cacert "$MCA" -o "$T/big2.out" \
  -w '%{http_version}' "$ORIGIN/big12.bin" >"$T/big2.ver"
[ "$(cat "$T/big2.ver")" = 2 ] && [ "$(sha256sum "$T/big2.out" | cut -d' ' -f1)" = "$BIG12" ] &&
  ok "the chunked body reaches an HTTP/2 client unchanged" || bad "chunked body over HTTP/2"
log_has "Body Rewrite skipped: too large (> 10.0 MB)" && ok "with the too-large note" || bad "no too-large note"
# After CONNECT to the decrypted host, a ClientHello without SNI, or naming
# another host, is still decrypted under that host's rules, with a line.
python3 - "$HTTPP" "$NGS" "$MCA" >"$T/sni.out" 2>&1 <<'PY'
import socket, ssl, sys
proxy, port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for sni in (None, "other.test"):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    s.sendall(b"CONNECT tls.via.test:%d HTTP/1.1\r\nHost: tls.via.test:%d\r\n\r\n" % (port, port))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = sni is not None
    t = ctx.wrap_socket(s, server_hostname=sni)
    t.sendall(b"GET /a.txt HTTP/1.1\r\nHost: tls.via.test:%d\r\nConnection: close\r\n\r\n" % port)
    got = b""
    while True:
        b = t.recv(65536)
        if not b:
            break
        got += b
    print(sni, got.startswith(b"HTTP/1.1 200") and b"x-quor-mitm: yes" in got.lower() and got.endswith(b"page A\n"))
PY
[ "$(cat "$T/sni.out")" = "$(printf 'None True\nother.test True')" ] &&
  ok "a hello without SNI or with another host's is decrypted under the CONNECT host's rules" ||
  bad "hello without SNI / with another SNI: $(cat "$T/sni.out")"
log_has "the TLS ClientHello names no host (no SNI); decided by the proxy request's host" &&
  log_has "the TLS ClientHello names other.test (SNI); decided by the proxy request's host" &&
  ok "both are logged" || bad "no line for the hello without SNI or with another SNI"
quor_stop

# The next start reuses the CA.
mitm_start
log_has "[MITM] CA from state directory" && ! grep -qF "newly generated" "$T/quor.out" &&
  [ "$(openssl x509 -in "$MCA" -noout -fingerprint -sha256)" = "$FP1" ] && ok "the next start reuses the CA" ||
  bad "CA not reused"

# A client that does not trust the CA fails; the host then passes through.
pcurl --cacert "$T/tls/ca.pem" -o /dev/null "$ORIGIN/a.txt" && bad "untrusting client fetched" ||
  ok "a client that does not trust the CA fails"
log_has "not decrypting it for the next hour" && ok "the host is skipped" || bad "no skip line"
OUT=$(pcurl --cacert "$T/tls/ca.pem" "$ORIGIN/a.txt")
ISSUER=$(echo | openssl s_client -proxy "127.0.0.1:$HTTPP" -connect "tls.via.test:$NGS" -servername tls.via.test \
  2>/dev/null | grep -m1 "issuer=")
[ "$OUT" = "page A" ] && echo "$ISSUER" | grep -q "quor test CA" && ok "the skipped host passes through to nginx" ||
  bad "pass-through: $OUT / $ISSUER"
quor_stop

# nginx stopped: the 502 text.
mitm_start
kill "$NGPID"; wait "$NGPID" 2>/dev/null
B=$(pcurl --cacert "$MCA" -w '|%{http_code}' "$ORIGIN/a.txt")
case "$B" in
  "Quor MITM: dial tls.via.test via 'DIRECT' failed: "*"|502") ok "nginx stopped gives the 502 text" ;;
  *) bad "502: $B" ;;
esac
quor_stop

[ $fail = 0 ] || { tail -40 "$T/quor.out"; }
exit $fail
