#!/usr/bin/env bash
# Fenk outbound benchmark on loopback: a 1 GiB download through quor's Fenk
# outbound (tcp carrier) to the Fenk test server, beside quor's Shadowsocks
# aes-128-gcm outbound to a second quor's ss-listen; then handshakes per
# second (one small HTTP fetch per connection, each a new Noise handshake)
# through both. Prints the figures, the ratios last.
# Usage: bench/fenk_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need nginx curl python3
fixture_bin fenk_server
www $((1024 * 1024 * 1024)) small.txt=small
web_up 256 "keepalive_timeout 0;"

PSK=$(head -c 32 /dev/urandom | base64 -w0)
fixture_up fenk --psk "$PSK"
quor_client fenk "p = fenk, 127.0.0.1, $FPORT, psk=$PSK"
FK=$MIX
SSP=$(freeport)
quor_client server "p = direct" "ss-listen = 127.0.0.1:$SSP, cipher=aes-128-gcm, password=bench-pw"
quor_wait server "$SSP"
quor_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
SS=$MIX

best_download "$FK" >/dev/null  # warm-up
tfk=$(best_download "$FK"); tss=$(best_download "$SS")
cfk=$(conns_per_second "$FK"); css=$(conns_per_second "$SS")
python3 - "$tfk" "$tss" "$cfk" "$css" <<'PY'
import sys
tfk, tss, cfk, css = map(float, sys.argv[1:])
print("1 GiB download: fenk tcp %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" % (1024 / tfk, 1024 / tss))
print("handshakes/s (one fetch per connection): fenk %.0f, ss aes-128-gcm %.0f" % (cfk, css))
print("ratios: throughput fenk/ss %.2f; connections/s fenk/ss %.2f" % (tss / tfk, cfk / css))
PY
