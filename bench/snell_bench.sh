#!/usr/bin/env bash
# Snell outbound benchmark on loopback: a 1 GiB download through quor's
# Snell v4 and v6 (shaped) outbounds to the Snell test server, beside quor's
# Shadowsocks aes-128-gcm outbound to ss-server; then connections per second
# (one small HTTP fetch per connection, reuse off) through each, since Snell
# runs Argon2id twice per new server connection. Prints the figures, the
# ratios last.
# Usage: bench/snell_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need ss-server nginx curl python3
fixture_bin snell_server
www $((1024 * 1024 * 1024)) small.txt=small
web_up 256 "keepalive_timeout 0;"

fixture_up snell-v4 --psk bench-v4 --version 4
quor_client v4 "p = snell, 127.0.0.1, $FPORT, psk=bench-v4, udp=false"
V4=$MIX
fixture_up snell-v6 --psk bench-v6 --version 6
quor_client v6 "p = snell, 127.0.0.1, $FPORT, psk=bench-v6, version=6, udp=false"
V6=$MIX
ss_baseline

best_download "$V4" >/dev/null  # warm-up
tv4=$(best_download "$V4"); tv6=$(best_download "$V6"); tss=$(best_download "$SS")
cv4=$(conns_per_second "$V4"); cv6=$(conns_per_second "$V6"); css=$(conns_per_second "$SS")
# One Argon2id derivation with the session-key parameters (Debian's libargon2).
argon=$(python3 - <<'PY'
import ctypes, time
lib = ctypes.CDLL("libargon2.so.1")
out = ctypes.create_string_buffer(32)
n, t0 = 2000, time.perf_counter()
for _ in range(n):
    lib.argon2id_hash_raw(3, 8, 1, b"bench-v4", 8, b"0123456789abcdef", 16, out, 32)
print((time.perf_counter() - t0) / n)
PY
)
python3 - "$tv4" "$tv6" "$tss" "$cv4" "$cv6" "$css" "${argon:-0}" <<'PY'
import sys
tv4, tv6, tss, cv4, cv6, css, argon = map(float, sys.argv[1:])
print("1 GiB download: snell v4 %.0f MiB/s, snell v6 %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" % (1024 / tv4, 1024 / tv6, 1024 / tss))
print("connections/s (one fetch each): snell v4 %.0f, snell v6 %.0f, ss aes-128-gcm %.0f" % (cv4, cv6, css))
print("Argon2id (t=3, m=8 KiB, p=1): %.2f ms per derivation, two per new Snell connection on each end" % (argon * 1000))
print("ratios: throughput v4/ss %.2f, v6/ss %.2f; connections/s v4/ss %.2f, v6/ss %.2f" %
      (tss / tv4, tss / tv6, cv4 / css, cv6 / css))
PY
