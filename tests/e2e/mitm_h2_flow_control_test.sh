#!/usr/bin/env bash
# MITM to an HTTP/2 origin that ignores flow control: it sends a 1 MiB body
# at once, past quor's stream window. quor says so in a warning, and the
# client's response is reset, not ended short as if whole: an HTTP/2
# client's stream gets RST_STREAM, an HTTP/1.1 client's connection is reset.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/tls_site.sh"
FIX="$(dirname "$0")/../fixtures/h2origin/window_overrun_origin.py"
need_tools openssl dnsmasq dig curl /usr/bin/python3
curl -V | grep -q HTTP2 || missing "curl with HTTP/2"
/usr/bin/python3 -c "import h2, hyperframe" 2>/dev/null || missing "python3-h2"

dns_start
tls_certs
WEB=$(freeport)
mkdir -p "$T/www"
python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >/dev/null 2>&1 &
PIDS+=($!)
H2S=$(freeport)
/usr/bin/python3 "$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --port "$H2S" --size 1048576 \
  >"$T/origin.out" 2>"$T/origin.log" &
PIDS+=($!)
waitport "$H2S" && waitport "$WEB" || { echo "FAIL origin did not start"; cat "$T/origin.log"; exit 1; }
mitm_quor_start "$H2S"

for v in --http2 --http1.1; do
  curl -s --max-time 20 "$v" --proxy "http://127.0.0.1:$HTTPP" --cacert "$MCA" -o "$T/body" \
    -w '%{http_code} %{size_download}' "https://tls.via.test:$H2S/big" >"$T/got" 2>"$T/err"
  rc=$?
  read -r code size <"$T/got"
  # 92: HTTP/2 stream error; 56: connection reset; 18: cut short.
  if [ "$v" = --http2 ]; then want="92"; else want="56"; fi
  [ "$rc" = "$want" ] && [ "${size:-0}" -lt 1048576 ] &&
    ok "$v: the client's response is reset (curl $rc, $size bytes)" ||
    bad "$v: curl exit $rc, status $code, $size bytes: $(cat "$T/err")"
done
log_has "sent more on its HTTP/2 stream than the window allows (flow-control error)" &&
  [ "$(grep -c "flow-control error" "$T/quor.out")" = 2 ] &&
  grep -q "^W .*flow-control error" "$T/quor.out" && ok "a warning for each" ||
  bad "no warning: $(grep -i "flow\|tls.via.test" "$T/quor.out" | tail -5)"
[ $fail = 0 ] || tail -30 "$T/quor.out"
exit $fail
