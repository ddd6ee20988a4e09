#!/usr/bin/env bash
# Mieru outbound benchmark on loopback: a 1 GiB download through quor's Mieru
# outbound to the Mieru test server (plain, and with a low-entropy traffic
# pattern), beside quor's Shadowsocks aes-128-gcm outbound to ss-server.
# Prints the figures, the ratio last.
# Usage: bench/mieru_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
PROTO_DIR="$(dirname "$0")/../tests/tunnel/mieru"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need ss-server nginx curl python3 protoc
fixture_bin mieru_server
www $((1024 * 1024 * 1024))
web_up 256

fixture_up mieru --user bench --password bench-pw
MP=$FPORT
quor_client mieru "p = mieru, 127.0.0.1, $MP, username=bench, password=bench-pw, udp=false"
MI=$MIX
LE=$(printf 'lowEntropy { mode: 1 }' | protoc --encode=TrafficPattern -I "$PROTO_DIR" "$PROTO_DIR/traffic_pattern.proto" | base64 -w0)
quor_client mieru-le "p = mieru, 127.0.0.1, $MP, username=bench, password=bench-pw, udp=false, traffic-pattern=$LE"
ML=$MIX
ss_baseline

best_download "$MI" >/dev/null  # warm-up
tmi=$(best_download "$MI"); tml=$(best_download "$ML"); tss=$(best_download "$SS")
python3 - "$tmi" "$tml" "$tss" <<'PY'
import sys
tmi, tml, tss = map(float, sys.argv[1:])
print("1 GiB download: mieru %.0f MiB/s, mieru low-entropy mode 1 %.0f MiB/s, ss aes-128-gcm %.0f MiB/s" %
      (1024 / tmi, 1024 / tml, 1024 / tss))
print("ratios: mieru/ss %.2f, mieru low-entropy/ss %.2f" % (tss / tmi, tss / tml))
PY
