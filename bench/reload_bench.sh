#!/usr/bin/env bash
# Reload cost for a large profile: 5,000 proxies in 100 select groups. Times
# config.reload over the control channel for a profile that changes one
# proxy, one that changes every group and one that is identical, and reads
# the process's peak memory before and after; then reloads 50 times renaming
# every group, waits until the retired generations are reclaimed (60 s of
# grace and the 10 s reclaim timer) and reads the resident memory against
# the start. The profile also routes by a 100,000-line rule set; v2ray's
# peak memory with the same 5,000 outbounds and 100,000 domain rules stands
# beside quor's. Prints the figures, the ratios last.
# Usage: [RELOADS=50] bench/reload_bench.sh [path/to/quor_cli] [--quick]  (--quick: no soak)
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
LIB="$(cd "$(dirname "$0")/../tests/e2e/lib" && pwd)"
T=$(mktemp -d)
QPID=
cleanup() { [ -n "$QPID" ] && kill "$QPID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"
/usr/bin/python3 - "$T/big.list" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        f.write("DOMAIN-SUFFIX,d%d.example\n" % i)
PY
MIX=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')

# profile FIRST_PORT GROUP_SUFFIX
profile() {
  {
    printf '[General]\nloglevel = info\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:1\n' "$MIX"
    printf 'proxy-test-url = http://127.0.0.1:1/\ninternet-test-url = http://127.0.0.1:1/\n\n[Proxy]\n'
    for i in $(seq 0 4999); do printf 'p%d = socks5, 127.0.0.1, %d\n' "$i" $((20000 + i + ($1 - 20000) * (i == 0))); done
    printf '\n[Proxy Group]\n'
    for g in $(seq 0 99); do
      printf 'g%d%s = select' "$g" "$2"
      for i in $(seq $((g * 50)) $((g * 50 + 49))); do printf ', p%d' "$i"; done
      printf '\n'
    done
    printf '\n[Rule]\nRULE-SET,%s,g0%s\nFINAL,DIRECT\n' "$T/big.list" "$2"
  } >"$T/quor.conf"
}
profile 20000 ""
mkdir -p "$T/run"
XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
QPID=$!
for _ in $(seq 400); do [ -S "$T/run/quor/ctl.sock" ] && break; sleep 0.05; done
peak() { awk '/VmHWM/ {print $2}' "/proc/$QPID/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$QPID/status"; }
before=$(peak)
start_rss=$(rss)

# v2ray with the same outbounds and the rule set's domains, for its peak.
v2peak=0
if command -v v2ray >/dev/null; then
  V2=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  /usr/bin/python3 - "$T/v2ray.json" "$V2" <<'PY'
import json, sys
out = [{"tag": "p%d" % i, "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 20000 + i}]}}
       for i in range(5000)]
cfg = {"log": {"loglevel": "warning"},
       "inbounds": [{"listen": "127.0.0.1", "port": int(sys.argv[2]), "protocol": "socks"}],
       "outbounds": [{"protocol": "freedom", "tag": "direct"}] + out,
       "routing": {"balancers": [{"tag": "g%d" % g, "selector": ["p%d" % i for i in range(g * 50, g * 50 + 50)]}
                                 for g in range(100)],
                   "rules": [{"type": "field", "domain": ["domain:d%d.example" % i for i in range(100000)],
                              "balancerTag": "g0"}]}}
json.dump(cfg, open(sys.argv[1], "w"))
PY
  v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
  V2PID=$!
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$V2") 2>/dev/null && break; sleep 0.05; done
  sleep 2
  v2peak=$(awk '/VmHWM/ {print $2}' "/proc/$V2PID/status")
  kill "$V2PID" 2>/dev/null
  wait "$V2PID" 2>/dev/null
fi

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
if sys.argv[2] != "-":
    print("%-28s %8.1f ms  ok=%s" % (sys.argv[2], ms, r.get("ok")))
PY
}
run "one proxy changed" 30000 ""
run "every group renamed" 30000 "x"
run "identical profile" 30000 "x"
after=$(peak)
reloaded_rss=$(rss)
soak_rss=$reloaded_rss; reclaimed_rss=$reloaded_rss
if [ "${2:-}" != "--quick" ]; then
  for i in $(seq 1 "${RELOADS:-50}"); do run - 30000 "r$i"; done
  soak_rss=$(rss)
  # The last generation retires with the last reload and goes 60-70 s later:
  # wait for a reclaim line after that, then for the log to stay quiet.
  seen=$(grep -c 'reclaimed .* retired' "$T/quor.out")
  t0=$(date +%s)
  while [ $(( $(date +%s) - t0 )) -lt 150 ]; do
    sleep 1
    [ $(( $(date +%s) - t0 )) -ge 70 ] || continue
    [ "$(grep -c 'reclaimed .* retired' "$T/quor.out")" -gt "$seen" ] || continue
    [ $(( $(date +%s) - $(stat -c %Y "$T/quor.out") )) -ge 12 ] && break
  done
  sleep 2
  reclaimed_rss=$(rss)
  echo "rss at start ${start_rss} kB, after the first reloads ${reloaded_rss} kB, after ${RELOADS:-50} more ${soak_rss} kB, after the reclaim ${reclaimed_rss} kB"
fi
echo "peak memory at start: quor ${before} kB, v2ray ${v2peak} kB (5,000 outbounds, 100,000 domain rules)"
echo "peak memory after reloads:  ${after} kB"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v a="$after" -v b="$before" -v r="$reclaimed_rss" -v s="$start_rss" -v v="$v2peak" \
  'BEGIN { printf "ratios: peak at start quor/v2ray %.2f, peak memory after/before %.2f, resident memory after the reclaim/start %.2f\n", v ? b / v : 0, a / b, r / s }'
