#!/usr/bin/env bash
# Hysteria2 outbound benchmark on loopback: a 1 GiB download through quor's
# Hysteria2 outbound to the Hysteria2 test server, beside quor's Shadowsocks
# aes-128-gcm outbound to ss-server. Best of three; prints the figures, the
# ratio last.
# Usage: bench/hy2_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need ss-server nginx curl python3 openssl
fixture_bin hy2_server
www $((1024 * 1024 * 1024))
web_up 256
tls_certs bench.test

# The server listens on UDP only and says "ready" once it does.
HP=$(freeport)
"$FIX" --cert "$T/tls/server.pem" --key "$T/tls/server.key" --ports "$HP" --password bench-pw >"$T/hy2.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$T/hy2.out" && break; sleep 0.05; done
quor_client hy2 "p = hysteria2, 127.0.0.1, $HP, sni=bench.test, password=bench-pw, udp=false" "ca-file = $T/tls/ca.pem"
HY=$MIX
ss_baseline

best_download "$HY" >/dev/null  # warm-up
thy=$(best_download "$HY"); tss=$(best_download "$SS")
python3 - "$thy" "$tss" <<'PY'
import sys
thy, tss = map(float, sys.argv[1:])
print("1 GiB download: hysteria2 %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" % (1024 / thy, 1024 / tss))
print("ratio hysteria2/ss: %.2f" % (tss / thy))
PY
