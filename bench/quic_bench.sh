#!/usr/bin/env bash
# QUIC benchmark on loopback against ngtcp2's example HTTP/3 server (built by
# scripts/build-peers.sh against our BoringSSL): one bulk download of 512 MiB
# over a single stream through H3Session/QuicConnection, beside ngtcp2's
# example client fetching the same file from the same server with the same
# receive windows. Best of three runs each, the client writing to a file. Prints the figures, the ratio last.
# Usage: bench/quic_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
BENCH="$BUILD/bench/quic_bench"
ENV="$BUILD/test-peers.env"
SERVER="$(sed -n 's/^NGTCP2_SERVER=//p' "$ENV" 2>/dev/null)"
CLIENT="$(sed -n 's/^NGTCP2_CLIENT=//p' "$ENV" 2>/dev/null)"
[ -x "$SERVER" ] && [ -x "$CLIENT" ] || { echo "run scripts/build-peers.sh first" >&2; exit 1; }
# shellcheck source=bench/program.sh
source "$(dirname "$0")/program.sh"
bench_program "$BUILD" quic_bench
T=$(mktemp -d)
PID=""
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

SIZE=$((512 * 1024 * 1024))
SW=$((8 * 1024 * 1024))   # stream receive window
CW=$((16 * 1024 * 1024))  # connection receive window
PORT=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
mkdir -p "$T/www" "$T/dl"
head -c "$SIZE" /dev/urandom >"$T/www/big.bin"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$T/server.key" -out "$T/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$T/ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/ext" -out "$T/server.pem" 2>/dev/null

"$SERVER" -q -d "$T/www" 127.0.0.1 "$PORT" "$T/server.key" "$T/server.pem" >/dev/null 2>&1 &
PID=$!
sleep 0.5

best() { sort -g | tail -1; }
# Both timed as whole processes (start-up and handshake included); quic_bench
# also reports its own in-process rate.
inproc=""
ours=$(for _ in 1 2 3; do
  t0=$(date +%s.%N)
  r=$("$BENCH" 127.0.0.1 "$PORT" "$T/ca.pem" /big.bin "$SW" "$CW") || continue
  t1=$(date +%s.%N)
  echo "$r" >>"$T/inproc"
  python3 -c "print(f'{$SIZE / ($t1 - $t0) / 1e6:.1f}')"
done | best)
inproc=$(best <"$T/inproc" 2>/dev/null)
theirs=$(for _ in 1 2 3; do
  rm -f "$T/dl/big.bin"
  t0=$(date +%s.%N)
  "$CLIENT" -q --exit-on-all-streams-close --download="$T/dl" --max-stream-data-bidi-local="$SW" \
    --max-data="$CW" --max-window="$CW" --max-stream-window="$SW" 127.0.0.1 "$PORT" \
    "https://localhost:$PORT/big.bin" >/dev/null 2>&1
  t1=$(date +%s.%N)
  got=$(stat -c %s "$T/dl/big.bin" 2>/dev/null || echo 0)
  [ "$got" = "$SIZE" ] && python3 -c "print(f'{$SIZE / ($t1 - $t0) / 1e6:.1f}')"
done | best)
[ -n "$ours" ] && [ -n "$theirs" ] || { echo "a download failed" >&2; exit 1; }
echo "quor H3Session bulk download: $ours MB/s (in process, without start-up: $inproc MB/s)"
echo "ngtcp2 example client (bsslclient): $theirs MB/s"
python3 -c "print(f'ratio quor/ngtcp2-client: {$ours / $theirs:.2f}')"
