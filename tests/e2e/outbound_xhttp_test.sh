#!/usr/bin/env bash
# VLESS over xhttp end to end: quor speaks xhttp to the test server of
# tests/fixtures/xhttp, which hands each session's bytes to Debian's v2ray
# (VLESS over plain TCP) and on to nginx. curl through quor fetches a 20 MB
# file with the same sha256 in every mode over HTTP/2 (TLS, ALPN h2) and in
# packet-up over HTTP/1.1 (TLS with ALPN http/1.1, and cleartext). An upload
# through packet-up is checked in the server's log: POST sizes, spacing,
# Referer padding and the sequence numbers in flight. A wrong path answers
# 404 and the fetch fails with its message; entry checks warn. With a split
# download leg (packet-up and stream-up) the GET goes with its own path to
# the server's cleartext listener over HTTP/1.1, or over a TLS leg of its own,
# while the uploads stay on HTTP/2, and the 20 MB still arrive whole.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
PY=/usr/bin/python3
need_tools v2ray openssl nginx dnsmasq curl $PY
$PY -c 'import h2' 2>/dev/null || missing python3-h2
FIX="$QUOR_SOURCE_DIR/tests/fixtures/xhttp/xhttp_server.py"

web_start 20
dns_start
tls_certs
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
vless_tcp_start "$UUID"
XH=$(freeport); XH1=$(freeport); SINK=$(freeport)
$PY "$FIX" --port "$XH" --path /xh --backend "127.0.0.1:$VLT" --cert "$T/tls/server.pem" --key "$T/tls/server.key" \
  --post-delay-ms 600 --log "$T/xh.log" >"$T/xh.out" 2>&1 &
PIDS+=($!)
$PY "$FIX" --port "$XH1" --path /xh --backend "127.0.0.1:$VLT" --log "$T/xh1.log" >"$T/xh1.out" 2>&1 &
PIDS+=($!)
$PY "$(dirname "$0")/lib/upload_check.py" sink "$SINK" 3000000 >"$T/sink.out" 2>&1 &
PIDS+=($!)
for p in $XH $XH1 $SINK; do waitport "$p" || { echo "FAIL peer on $p did not start"; cat "$T"/*.out; exit 1; }; done

FETCH_SECS=90
GENERAL="ca-file = $T/tls/ca.pem"
XP="p = vless, 127.0.0.1, $XH, uuid=$UUID, sni=proxy.test, network=xhttp, xhttp-path=/xh"
for mode in packet-up stream-up stream-one; do
  : >"$T/xh.log"
  quor_start "$XP, xhttp-mode=$mode"
  fetch_ok "xhttp $mode over HTTP/2"
  grep -q "conn proto=h2" "$T/xh.log" && ! grep -q "conn proto=h1" "$T/xh.log" && ok "$mode went over HTTP/2" ||
    bad "$mode did not go over HTTP/2"
  quor_stop
done
log_has "enabled xhttp transport mode=stream-one http=2 path='/***' host=''" &&
  ok "the enabling line redacts the path" || bad "the enabling line"
grep -q "/xh" "$T/quor.all" "$T/quor.out" && bad "the path shows in quor's log" || ok "the path stays out of quor's log"

: >"$T/xh.log"
quor_start "$XP, alpn=http/1.1"
fetch_ok "xhttp packet-up over HTTP/1.1 with TLS"
grep -q "conn proto=h1" "$T/xh.log" && ! grep -q "conn proto=h2" "$T/xh.log" && ok "alpn=http/1.1 went over HTTP/1.1" ||
  bad "alpn=http/1.1 did not go over HTTP/1.1"
quor_stop

GENERAL=""
quor_start "p = vless, 127.0.0.1, $XH1, uuid=$UUID, tls=false, network=xhttp, xhttp-path=/xh
up = vless, 127.0.0.1, $XH1, uuid=$UUID, tls=false, network=xhttp, xhttp-mode=stream-up"
fetch_ok "xhttp packet-up over cleartext HTTP/1.1"
log_has "outbound 'up' xhttp-mode=stream-up is not valid under HTTP/1.1 (tls=false) (h1 only supports packet-up), skipped" &&
  ok "stream-up under HTTP/1.1 is refused" || bad "stream-up under HTTP/1.1 not refused"
quor_stop

# packet-up upload: 3 MB in POSTs of at most 100000 bytes, answered 600 ms late.
GENERAL="ca-file = $T/tls/ca.pem"
: >"$T/xh.log"
quor_start "$XP, xhttp-mode=packet-up, xhttp-max-each-post=100000"
head -c 3000000 /dev/urandom >"$T/up.bin"
UPSUM=$(sha256sum "$T/up.bin" | cut -d' ' -f1)
GOT=$($PY "$(dirname "$0")/lib/upload_check.py" send "$MIX" "$SINK" "$T/up.bin")
[ "$GOT" = "$UPSUM" ] && ok "packet-up upload of 3 MB arrives whole" || { bad "packet-up upload gave '$GOT'"; tail -20 "$T/quor.out"; }
quor_stop
# Sizes, sequence numbers, padding and POSTs in flight as the server saw
# them; the spacing from the times quor logs for its POSTs, since a loaded
# machine can deliver two together. Only the last one, sent when the upload
# ended, may come early.
$PY - "$T/xh.log" "$T/quor.out" <<'PYEOF' && ok "packet-up POSTs: sizes, spacing, padding and sequence numbers in flight" || bad "packet-up POSTs in the server log"
import re, sys, statistics
posts = {}
pads = []
for line in open(sys.argv[1]):
    m = re.match(r"post sid=(\S+) seq=(\d+) len=(-?\d+) ms=(\d+) inflight=(\d+)", line)
    if m:
        posts.setdefault(m[1], []).append((int(m[2]), int(m[3]), int(m[4]), int(m[5])))
    m = re.match(r"req proto=\S+ method=\S+ path=\S+ padding=(-?\d+)", line)
    if m:
        pads.append(int(m[1]))
sent = {}
for line in open(sys.argv[2]):
    m = re.search(r"\[xhttp\] sid=(\S+) upload POST seq=\d+ sent \(\d+ bytes, at (\d+) ms\)", line)
    if m:
        sent.setdefault(m[1], []).append(int(m[2]))
big_sid = max(posts, key=lambda k: sum(x[1] for x in posts[k]))
big = posts[big_sid]
seqs = sorted(x[0] for x in big)
total = sum(x[1] for x in big)
times = sent.get(big_sid, [])
gaps = [b - a for a, b in zip(times, times[1:])]
inflight = max(x[3] for x in big)
checks = {
    "every sequence number once": seqs == list(range(len(seqs))),
    "at least 3000000 bytes": total >= 3000000,
    "bodies of at most 100000": all(0 < x[1] <= 100000 for x in big),
    "quor logged every POST": len(times) == len(seqs),
    "30 ms apart": len(gaps) > 1 and statistics.median(gaps) >= 29 and min(gaps[:-1]) >= 29,
    "at most 16 in flight, and the limit reached": 12 <= inflight <= 16,
    "padding 100 to 1000 on every request": pads and all(100 <= p <= 1000 for p in pads),
}
for k, v in checks.items():
    if not v:
        print("failed:", k, "seqs", len(seqs), "total", total, "inflight", inflight, "gaps", gaps[:20], file=sys.stderr)
sys.exit(0 if all(checks.values()) else 1)
PYEOF

quor_start "p = vless, 127.0.0.1, $XH, uuid=$UUID, sni=proxy.test, network=xhttp, xhttp-path=/wrong
bad = vless, 127.0.0.1, $XH, uuid=$UUID, sni=proxy.test, network=xhttp, xhttp-mode=stream
pad = vless, 127.0.0.1, $XH, uuid=$UUID, sni=proxy.test, network=xhttp, xhttp-padding=100-"
curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin" &&
  bad "a 404 download fetched" || ok "a 404 download fails"
log_has "[xhttp] download response 404: path / host mismatch with server（mode=packet-up path=/*** host=proxy.test）" &&
  ok "404 reported with its hint" || bad "404 without its message"
log_has "outbound 'bad' xhttp-mode='stream' not recognized, skipped" && ok "unknown mode skipped" || bad "unknown mode"
log_has "outbound 'pad' xhttp parameter not supported (xhttp-padding='100-' 非法（要 a-b 或单个数）), skipped" &&
  ok "bad padding skipped" || bad "bad padding"
quor_stop

# The split download leg: the upload goes to the TLS listener over HTTP/2,
# the download GET with its own path to the server's cleartext listener over
# HTTP/1.1, or over its own TLS connection (HTTP/2); the server joins both
# into one session.
XS=$(freeport); XSP=$(freeport)
$PY "$FIX" --port "$XS" --plain-port "$XSP" --path /xh --path /dl --backend "127.0.0.1:$VLT" \
  --cert "$T/tls/server.pem" --key "$T/tls/server.key" --log "$T/xs.log" >"$T/xs.out" 2>&1 &
PIDS+=($!)
for p in $XS $XSP; do waitport "$p" || { echo "FAIL split peer on $p did not start"; cat "$T/xs.out"; exit 1; }; done
# mode, download port, its protocol, the download keys, quor's leg line.
while read -r mode dport dproto keys legline; do
  : >"$T/xs.log"
  port=${!dport}
  down="download-server=127.0.0.1, download-port=$port, download-xhttp-path=/dl, ${keys//;/, }"
  quor_start "p = vless, 127.0.0.1, $XS, uuid=$UUID, sni=proxy.test, network=xhttp, xhttp-path=/xh, xhttp-mode=$mode, $down"
  what="$mode with an $dproto download leg"
  fetch_ok "xhttp $what"
  $PY - "$T/xs.log" "$mode" "$XS" "$port" "$dproto" <<'PYEOF' && ok "$what: the GETs on the download leg, the uploads on HTTP/2" ||
import re, sys
log, mode, main, down, dproto = sys.argv[1:6]
gets, posts, conns = {}, {}, []
for line in open(log):
    c = re.match(r"conn proto=(\S+) port=(\d+)", line)
    if c:
        conns.append(c.groups())
    m = re.match(r"req proto=(\S+) method=(\S+) path=(\S+) padding=\d+ port=(\d+)", line)
    if not m:
        continue
    proto, method, path, port = m.groups()
    if method == "GET":
        g = re.fullmatch(r"/dl/([0-9a-f-]{36})", path)
        ok = g and proto == dproto and port == down
        gets[g[1] if g else path] = ok
    else:
        want = r"/xh/([0-9a-f-]{36})/\d+" if mode == "packet-up" else r"/xh/([0-9a-f-]{36})"
        p = re.fullmatch(want, path)
        ok = p and proto == "h2" and port == main
        posts.setdefault(p[1] if p else path, []).append(ok)
good = gets and all(gets.values()) and posts and all(all(v) for v in posts.values()) and set(posts) <= set(gets)
# Each leg has a pool of its own, even towards the same listener.
good = good and conns.count(("h2", main)) == (2 if down == main else 1) and conns.count((dproto, down)) >= 1
if not good:
    print("gets", gets, "posts", posts, "conns", conns, file=sys.stderr)
sys.exit(0 if good else 1)
PYEOF
    { bad "$what: split legs in the server log"; cat "$T/xs.log"; }
  dhost=127.0.0.1
  [ "$dproto" = h2 ] && dhost=proxy.test
  log_has "outbound 'p' xhttp split legs: download 127.0.0.1:$port (${legline//_/ } path=/*** host=$dhost)" &&
    grep -q "\[xhttp\] start mode=$mode sid=[0-9a-f-]\{36\} upload path=/\*\*\* host=proxy.test | download path=/\*\*\* host=$dhost" \
      "$T/quor.out" && ok "$what: quor reports the split legs" || { bad "$what: split-leg log lines"; grep xhttp "$T/quor.out" | head; }
  if [ "$dproto" = h1 ]; then
    log_has "outbound 'p' xhttp download tls=false: the download GET uses **plain HTTP/1.1**, payload is unencrypted on the wire" &&
      ok "$what: the plain leg is warned about" || bad "$what: no warning for the plain leg"
  fi
  quor_stop
done <<LEGS
packet-up XSP h1 download-tls=false plain_h1_sni=
stream-up XSP h1 download-tls=false plain_h1_sni=
packet-up XS h2 download-sni=proxy.test TLS_sni=proxy.test
LEGS
grep -q "/dl" "$T/quor.all" "$T/quor.out" && bad "the download path shows in quor's log" || ok "the download path stays out of quor's log"

exit $fail
