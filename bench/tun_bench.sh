#!/usr/bin/env bash
# iperf3 between two namespaces joined by a veth pair, with quor's TUN
# (auto-route, DIRECT) in the client namespace and quor pinned to one core:
# TCP upload and download (iperf3 -R), one stream and 16, and a UDP upload.
# Each test runs through the TUN and, with the same quor running, to a second
# server address the TUN excludes: the kernel's own path, measured beside it.
# Rounds alternate the two paths and, given a second quor_cli, the two
# builds. Prints every round, then per build the best figure of each test,
# quor's least CPU seconds per GB moved and the load average, and the
# TUN/direct ratios last. Needs root.
# Usage: bench/tun_bench.sh quor_cli [seconds] [rounds] [other_quor_cli]
# QUOR_CORE picks quor's core (default the last); iperf3 runs on the others.
# TUN_BENCH_TESTS picks tests from: up1 up16 down1 down16 udp idle (default
# all); idle is down1 while 10,000 idle connections through the TUN stay
# open (TUN_BENCH_IDLE of them), compared with down1 last.
source "$(dirname "$0")/../tests/e2e/lib/netns_lock.sh"
set -uo pipefail
cli="${1:?usage: tun_bench.sh quor_cli [seconds] [rounds] [other_quor_cli]}"
secs="${2:-5}"
rounds="${3:-3}"
other="${4:-}"
command -v iperf3 >/dev/null || { echo "iperf3 missing (apt-get install iperf3)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
ncpu=$(nproc)
qcore="${QUOR_CORE:-$((ncpu - 1))}"
others=$(python3 -c "print(','.join(str(c) for c in range($ncpu) if c != $qcore) or '0')")
builds=("$cli")
[ -n "$other" ] && builds+=("$other")

id=$$; cns="qbc$id"; sns="qbs$id"; work=$(mktemp -d); pid=""; spid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "${hpid:-}" ] && kill "$hpid" 2>/dev/null
  # shellcheck disable=SC2086  # two pids
  [ -n "$spid" ] && kill $spid 2>/dev/null
  wait 2>/dev/null
  ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$cns"; ip netns add "$sns"
ip link add "vc$id" type veth peer name "vs$id"
ip link set "vc$id" netns "$cns"; ip link set "vs$id" netns "$sns"
ip -n "$cns" link set lo up; ip -n "$sns" link set lo up
ip -n "$cns" addr add 10.201.0.2/24 dev "vc$id"; ip -n "$cns" link set "vc$id" up
ip -n "$sns" addr add 10.201.0.1/24 dev "vs$id"; ip -n "$sns" link set "vs$id" up
# 10.202.0.1 is reached through the TUN, 10.203.0.1 past it (excluded).
ip -n "$sns" addr add 10.202.0.1/32 dev lo
ip -n "$sns" addr add 10.203.0.1/32 dev lo
ip -n "$cns" route add default via 10.201.0.1
# One server per address: a UDP answer must leave from the address asked.
ip netns exec "$sns" taskset -c "$others" iperf3 -s -B 10.202.0.1 >/dev/null 2>&1 &
spid=$!
ip netns exec "$sns" taskset -c "$others" iperf3 -s -B 10.203.0.1 >/dev/null 2>&1 &
spid+=" $!"
# Idle connections: the server takes and keeps them, on both addresses.
idle_n="${TUN_BENCH_IDLE:-10000}"
cat > "$work/hold.py" <<'PY'
import resource, selectors, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if sys.argv[1] == "serve":
    sel = selectors.DefaultSelector()
    for a in sys.argv[2:]:
        l = socket.create_server((a, 7100), backlog=4096); l.setblocking(False); sel.register(l, selectors.EVENT_READ)
    while True:
        for k, _ in sel.select():
            if k.data == "conn":
                try: gone = not k.fileobj.recv(1)
                except OSError: gone = True
                if gone: sel.unregister(k.fileobj); k.fileobj.close()
                continue
            try: c = k.fileobj.accept()[0]
            except BlockingIOError: continue
            sel.register(c, selectors.EVENT_READ, "conn")
# open ADDR N READY: N connections, 500 at a time, each established; then
# READY is written and they stay open until the process ends.
addr, n, ready = sys.argv[2], int(sys.argv[3]), sys.argv[4]
socks = []
while len(socks) < n:
    batch = []
    for _ in range(min(500, n - len(socks))):
        s = socket.socket(); s.setblocking(False); s.connect_ex((addr, 7100)); batch.append(s)
    sel = selectors.DefaultSelector()
    for s in batch: sel.register(s, selectors.EVENT_WRITE)
    left, deadline = len(batch), time.monotonic() + 30
    while left and time.monotonic() < deadline:
        for k, _ in sel.select(1):
            sel.unregister(k.fileobj); left -= 1
    if left: sys.exit(f"{left} idle connections did not open")
    socks += batch
open(ready, "w").close()
time.sleep(3600)
PY
ip netns exec "$sns" taskset -c "$others" python3 "$work/hold.py" serve 10.202.0.1 10.203.0.1 &
spid+=" $!"
# idle_open ADDR: idle connections to ADDR, held by process $hpid.
hpid=""
idle_open() {
  rm -f "$work/ready"
  ip netns exec "$cns" taskset -c "$others" python3 "$work/hold.py" open "$1" "$idle_n" "$work/ready" &
  hpid=$!
  for _ in $(seq 600); do [ -f "$work/ready" ] && return 0; kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  echo "idle connections to $1 did not open"; exit 1
}
idle_close() { kill "$hpid" 2>/dev/null; wait "$hpid" 2>/dev/null; hpid=""; }
sleep 0.5

cat > "$work/p.conf" <<CONF
[General]
loglevel = warn
dns-server = 10.201.0.1
proxy-test-url = http://10.202.0.1/
internet-test-url = http://10.202.0.1/
[Tun]
enable = true
auto-route = true
exclude = 10.203.0.0/24
[Rule]
FINAL,DIRECT
CONF

# iperf ADDR ARGS...: "bits/s bytes" the receiving side counted (for UDP
# what arrived), or "0 0" when the test failed.
iperf() {
  local addr=$1
  shift
  ip netns exec "$cns" timeout $((secs + 30)) taskset -c "$others" iperf3 -c "$addr" -t "$secs" -J "$@" 2>/dev/null |
    python3 -c '
import json, sys
j = {}
try:
    j = json.load(sys.stdin)
    s = j["end"]["sum_received"]
    print(int(s["bits_per_second"]), int(s["bytes"]))
except Exception:
    print("iperf3 failed:", j.get("error", "no result"), file=sys.stderr)
    print(0, 0)'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# shellcheck disable=SC2206  # a list of words
tests=(${TUN_BENCH_TESTS:-up1 up16 down1 down16 udp idle})
declare -A args=([up1]="" [up16]="-P 16" [down1]="-R" [down16]="-R -P 16" [udp]="-u -b 2G -l 1400" [idle]="-R")
declare -A title=([up1]="TCP upload, 1 stream" [up16]="TCP upload, 16 streams" [down1]="TCP download (-R), 1 stream"
                  [down16]="TCP download (-R), 16 streams" [udp]="UDP upload, 1400-byte datagrams"
                  [idle]="TCP download (-R), 1 stream, $idle_n idle connections open")
# results: key "build|path|test" -> space-separated values per round.
declare -A bps cpu

for r in $(seq "$rounds"); do
  for b in "${!builds[@]}"; do
    QUOR_DATA_DIR="$work/data$b" ip netns exec "$cns" taskset -c "$qcore" "${builds[$b]}" -c "$work/p.conf" \
      >"$work/log$b" 2>&1 &
    pid=$!
    for _ in $(seq 200); do ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" && break; sleep 0.1; done
    ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" || { echo "TUN did not come up"; cat "$work/log$b"; exit 1; }
    line="round $r build $b (load $(cut -d' ' -f1 /proc/loadavg)):"
    for t in "${tests[@]}"; do
      # The direct path's idle connections bypass the TUN as well.
      [ "$t" = idle ] && idle_open 10.203.0.1
      # shellcheck disable=SC2086  # the arguments are words
      read -r d _ < <(iperf 10.203.0.1 ${args[$t]})
      [ "$t" = idle ] && { idle_close; idle_open 10.202.0.1; }
      c0=$(cpu_ticks "$pid")
      # shellcheck disable=SC2086
      read -r v bytes < <(iperf 10.202.0.1 ${args[$t]})
      c1=$(cpu_ticks "$pid")
      [ "$t" = idle ] && idle_close
      c=$(python3 -c "print(f'{($c1 - $c0) / $HZ / ($bytes / 1e9):.2f}' if $bytes else 'inf')")
      bps["$b|direct|$t"]+="$d "; bps["$b|tun|$t"]+="$v "; cpu["$b|$t"]+="$c "
      line+=" $t $((v / 1000000))/$((d / 1000000)) Mbit/s ${c}s/GB;"
    done
    echo "$line"
    kill "$pid"; wait "$pid" 2>/dev/null; pid=""
    for _ in $(seq 50); do ip -n "$cns" route | grep -q "dev Quor" || break; sleep 0.1; done
  done
done

echo "best of $rounds rounds of ${secs}s, quor on core $qcore, load now $(cut -d' ' -f1-3 /proc/loadavg)"
summary() {
  python3 - "$@" <<'PY'
import sys
title, tun, direct, cpu = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4].split()
t, d = max(int(x) for x in tun), max(int(x) for x in direct)
c = min(float(x) for x in cpu)
ratio = f"{t / d:.3f}" if d else "n/a"
print(f"| {title} | TUN {t / 1e9:.2f} Gbit/s, {c:.2f} CPU s/GB | direct {d / 1e9:.2f} Gbit/s | ratio {ratio} |")
PY
}
for b in "${!builds[@]}"; do
  echo "build $b: ${builds[$b]}"
  for t in "${tests[@]}"; do summary "${title[$t]}" "${bps[$b|tun|$t]}" "${bps[$b|direct|$t]}" "${cpu[$b|$t]}"; done
done
# One stream with the idle connections open against one without: the cost
# of a segment must not grow with the number of connections.
for b in "${!builds[@]}"; do
  [[ " ${tests[*]} " == *" idle "* && " ${tests[*]} " == *" down1 "* ]] || break
  python3 - "$b" "${bps[$b|tun|idle]}" "${bps[$b|tun|down1]}" <<'PY'
import sys
b, idle, none = sys.argv[1], max(int(x) for x in sys.argv[2].split()), max(int(x) for x in sys.argv[3].split())
print(f"build {b}: 1 stream with idle connections / without: {idle / none:.3f}" if none else f"build {b}: n/a")
PY
done
