#!/usr/bin/env bash
# Reload cost for a large profile: 5,000 proxies in 100 select groups. Times
# config.reload over the control channel for a profile that changes one
# proxy, one that changes every group and one that is identical, and reads
# the process's peak memory before and after. Prints the figures, the peak
# memory ratio last.
# Usage: bench/reload_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
LIB="$(cd "$(dirname "$0")/../tests/e2e/lib" && pwd)"
T=$(mktemp -d)
QPID=
cleanup() { [ -n "$QPID" ] && kill "$QPID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"
MIX=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')

# profile FIRST_PORT GROUP_SUFFIX
profile() {
  {
    printf '[General]\nloglevel = warn\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:1\n' "$MIX"
    printf 'proxy-test-url = http://127.0.0.1:1/\ninternet-test-url = http://127.0.0.1:1/\n\n[Proxy]\n'
    for i in $(seq 0 4999); do printf 'p%d = socks5, 127.0.0.1, %d\n' "$i" $((20000 + i + ($1 - 20000) * (i == 0))); done
    printf '\n[Proxy Group]\n'
    for g in $(seq 0 99); do
      printf 'g%d%s = select' "$g" "$2"
      for i in $(seq $((g * 50)) $((g * 50 + 49))); do printf ', p%d' "$i"; done
      printf '\n'
    done
    printf '\n[Rule]\nFINAL,DIRECT\n'
  } >"$T/quor.conf"
}
profile 20000 ""
mkdir -p "$T/run"
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
for _ in $(seq 400); do [ -S "$T/run/quor/ctl.sock" ] && break; sleep 0.05; done
peak() { awk '/VmHWM/ {print $2}' "/proc/$QPID/status"; }
before=$(peak)

run() {  # LABEL FIRST_PORT GROUP_SUFFIX
  profile "$2" "$3"
  PYTHONPATH="$LIB" /usr/bin/python3 - "$T/run/quor/ctl.sock" "$1" <<'PY'
import sys, time
from ctl_client import Ctl
c = Ctl(sys.argv[1], timeout=120)
c.recv()
t = time.time()
r = c.call("config.reload", {}, timeout=120)
ms = (time.time() - t) * 1000
print("%-28s %8.1f ms  ok=%s" % (sys.argv[2], ms, r.get("ok")))
PY
}
run "one proxy changed" 30000 ""
run "every group renamed" 30000 "x"
run "identical profile" 30000 "x"
after=$(peak)
echo "peak memory before reloads: ${before} kB"
echo "peak memory after reloads:  ${after} kB"
awk -v a="$after" -v b="$before" 'BEGIN { printf "peak memory ratio after/before: %.2f\n", a / b }'
