#!/usr/bin/env bash
# iperf3 between two namespaces joined by a veth pair, with quor's TUN
# (auto-route, DIRECT) in the client namespace and quor pinned to one core:
# TCP upload and download (iperf3 -R), one stream and 16, and a UDP upload.
# Each test runs through the TUN and, with the same quor running, to a second
# server address the TUN excludes: the kernel's own path, measured beside it.
# Rounds alternate the two paths and, given a second quor_cli, the two
# builds. Each round then runs the same tests from a third namespace through
# pasta and through slirp4netns (where installed; TUN_BENCH_PEERS picks
# them), each pinned to quor's core, to the excluded address, so quor and
# the peers take turns as the machine drifts. pasta runs at its own link
# MTU (65,520) and slirp4netns at 65,520; the peer pasta-mtu1500 is pasta on
# the 1,500-byte link quor's device has. Prints every round, then
# per build the best figure of each test, quor's least CPU seconds per GB
# moved and the load average, the TUN/direct ratios, and quor/pasta and
# quor/slirp4netns last: best against best, the median of the rounds'
# ratios, and the median ratio of CPU seconds per GB. Needs root.
# Usage: bench/tun_bench.sh quor_cli [seconds] [rounds] [other_quor_cli]
# QUOR_CORE picks quor's core (default the last this script may use);
# iperf3 runs on the others.
# TUN_BENCH_TESTS picks tests from: up1 up16 down1 down16 udp http conn burst
# rss idle (default all). http: a 1 GiB HTTP download, its sha256 checked
# (0 when it differs); rss: the resident memory each of 2,000 idle
# connections adds to quor or the peer (TUN_BENCH_RSS_CONNS of them), a
# fair figure only as the first test, while the process has freed nothing. conn: short connections per second, 16 at a time, to a
# server that closes first; burst: milliseconds until 200 fresh connections
# opened at once are all answered, after 3,000 short ones (-1: one was
# lost). idle is down1 while 10,000 idle connections through the TUN stay
# open (TUN_BENCH_IDLE of them), idleup the same for up1, each compared
# with its own test last; peers skip both.
source "$(dirname "$0")/../tests/e2e/lib/netns_lock.sh"
here=$(cd "$(dirname "$0")" && pwd)
set -uo pipefail
cli="${1:?usage: tun_bench.sh quor_cli [seconds] [rounds] [other_quor_cli]}"
secs="${2:-5}"
rounds="${3:-3}"
other="${4:-}"
command -v iperf3 >/dev/null || { echo "iperf3 missing (apt-get install iperf3)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
# The cores this script may use (under taskset, not every core is one).
allowed=$(python3 -c "import os; print(' '.join(str(c) for c in sorted(os.sched_getaffinity(0))))")
qcore="${QUOR_CORE:-${allowed##* }}"
others=$(python3 -c "print(','.join(c for c in '$allowed'.split() if c != '$qcore') or '$qcore')")
builds=("$cli")
[ -n "$other" ] && builds+=("$other")

id=$$; cns="qbc$id"; sns="qbs$id"; work=$(mktemp -d); pid=""; spid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "${hpid:-}" ] && kill "$hpid" 2>/dev/null
  [ -n "${ppid_:-}" ] && kill "$ppid_" 2>/dev/null
  # shellcheck disable=SC2086  # two pids
  [ -n "$spid" ] && kill $spid 2>/dev/null
  wait 2>/dev/null
  ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null; ip netns del "qbp$id" 2>/dev/null; rm -rf "$work"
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
ip netns exec "$sns" taskset -c "$others" python3 "$here/tun_hold.py" serve 10.202.0.1 10.203.0.1 &
spid+=" $!"
# Short requests: the server answers and closes first; churn.py measures.
cat > "$work/closer.py" <<'PY'
import asyncio, resource, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def serve(r, w):
    try:
        await r.readuntil(b"\r\n\r\n")
        w.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok")
        await w.drain()
    except Exception:
        pass
    w.close()
async def main():
    for a in sys.argv[1:]:
        await asyncio.start_server(serve, a, 7200, backlog=4096, reuse_address=True)
    await asyncio.Event().wait()
asyncio.run(main())
PY
cat > "$work/churn.py" <<'PY'
# churn.py rate ADDR SECS: connections per second, 16 at a time.
# churn.py burst ADDR: 3,000 short connections, then ms until 200 opened at
# once are answered (-1 when one is lost).
import selectors, socket, sys, time
addr = sys.argv[2]
req = b"GET / HTTP/1.1\r\nHost: " + addr.encode() + b"\r\n\r\n"
def run(total, parallel, until=None):
    sel = selectors.DefaultSelector()
    started = done = lost = 0
    def start():
        nonlocal started
        s = socket.socket(); s.setblocking(False); s.connect_ex((addr, 7200))
        sel.register(s, selectors.EVENT_WRITE, [b"", time.monotonic() + 20]); started += 1
    while started < min(parallel, total): start()
    while done < started:
        for k, ev in sel.select(0.2):
            s, st = k.fileobj, k.data
            if ev & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR): st[0] = None
                else:
                    s.send(req); sel.modify(s, selectors.EVENT_READ, st); continue
            else:
                try: d = s.recv(4096)
                except OSError: d, st[0] = b"", None
                if d: st[0] += d; continue
            sel.unregister(s); s.close(); done += 1
            lost += st[0] is None or not st[0].endswith(b"ok")
            if started < total and (until is None or time.monotonic() < until): start()
        now = time.monotonic()
        for k in list(sel.get_map().values()):
            if now > k.data[1]:
                sel.unregister(k.fileobj); k.fileobj.close(); done += 1; lost += 1
    return done, lost
if sys.argv[1] == "rate":
    secs = float(sys.argv[3]); t0 = time.monotonic()
    done, lost = run(10 ** 9, 16, t0 + secs)
    print(int((done - lost) / (time.monotonic() - t0)), 0)
else:
    run(3000, 64)
    t0 = time.monotonic()
    done, lost = run(200, 200)
    print(-1 if lost else int((time.monotonic() - t0) * 1000), 0)
PY
ip netns exec "$sns" taskset -c "$others" python3 "$work/closer.py" 10.202.0.1 10.203.0.1 &
spid+=" $!"
# A 1 GiB file over HTTP: the server sends it with sendfile, the client
# checks its sha256.
big_sum=""
if [[ " ${TUN_BENCH_TESTS:-http} " == *" http "* ]]; then
  head -c 1073741824 /dev/urandom > "$work/big.bin"
  big_sum=$(sha256sum "$work/big.bin" | cut -d' ' -f1)
fi
cat > "$work/bigserve.py" <<'PY'
import os, socket, sys, threading
path = sys.argv[1]
size = os.path.getsize(path)
def serve(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d: return
            buf += d
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            c.sendfile(f)
def listen(a):
    l = socket.create_server((a, 7300), backlog=64)
    while True:
        threading.Thread(target=serve, args=(l.accept()[0],), daemon=True).start()
for a in sys.argv[2:]:
    threading.Thread(target=listen, args=(a,), daemon=True).start()
threading.Event().wait()
PY
if [ -n "$big_sum" ]; then
  ip netns exec "$sns" taskset -c "$others" python3 "$work/bigserve.py" "$work/big.bin" 10.202.0.1 10.203.0.1 &
  spid+=" $!"
fi
# idle_open ADDR: idle connections to ADDR, held by process $hpid.
hpid=""
idle_open() {
  rm -f "$work/ready"
  ip netns exec "$cns" taskset -c "$others" python3 "$here/tun_hold.py" open "$1" "$idle_n" "$work/ready" &
  hpid=$!
  for _ in $(seq 600); do [ -f "$work/ready" ] && return 0; kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  echo "idle connections to $1 did not open"; exit 1
}
idle_close() { kill "$hpid" 2>/dev/null; wait "$hpid" 2>/dev/null; hpid=""; }
# rss_per_conn NS PID ADDR: bytes of resident memory each of rss_n idle
# connections from namespace NS to ADDR adds to process PID.
rss_n="${TUN_BENCH_RSS_CONNS:-2000}"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rss_per_conn() {
  local before after
  sleep 1
  before=$(rss_kib "$2")
  rm -f "$work/ready"
  ip netns exec "$1" taskset -c "$others" python3 "$here/tun_hold.py" open "$3" "$rss_n" "$work/ready" &
  hpid=$!
  for _ in $(seq 600); do [ -f "$work/ready" ] && break; kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  if [ -f "$work/ready" ]; then
    sleep 1
    after=$(rss_kib "$2")
    echo "$(( (after - before) * 1024 / rss_n )) 0"
  else
    echo "-1 0"
  fi
  idle_close
}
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
# what arrived), or "0 0" when the test failed, from namespace $from;
# ARGS conn or burst: churn.py's figure and 0.
from="$cns"
iperf() {
  local addr=$1
  shift
  case "${1:-}" in
    conn) ip netns exec "$from" taskset -c "$others" python3 "$work/churn.py" rate "$addr" "$secs"; return ;;
    burst) ip netns exec "$from" taskset -c "$others" python3 "$work/churn.py" burst "$addr"; return ;;
    http)
      local t0 t1 sum
      t0=$(date +%s%N)
      sum=$(ip netns exec "$from" timeout 300 taskset -c "$others" curl -sf "http://$addr:7300/" | sha256sum | cut -d' ' -f1)
      t1=$(date +%s%N)
      if [ "$sum" = "$big_sum" ]; then echo "$((1073741824 * 8 * 1000000000 / (t1 - t0))) 1073741824"; else echo "0 0"; fi
      return ;;
    rss) echo "0 0"; return ;;
  esac
  ip netns exec "$from" timeout $((secs + 30)) taskset -c "$others" iperf3 -c "$addr" -t "$secs" -J "$@" 2>/dev/null |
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
tests=(${TUN_BENCH_TESTS:-rss up1 up16 down1 down16 udp http conn burst idle idleup})
declare -A args=([up1]="" [up16]="-P 16" [down1]="-R" [down16]="-R -P 16" [udp]="-u -b 2G -l 1400" [idle]="-R" [idleup]=""
                 [conn]=conn [burst]=burst [http]=http [rss]=rss)
# A figure as printed: Mbit/s, connections per second or milliseconds.
shown() {
  case "$1" in
    conn) echo "$2 conn/s" ;; burst) echo "$2 ms" ;; rss) echo "$2 B/conn" ;; *) echo "$(($2 / 1000000)) Mbit/s" ;;
  esac
}
gb() { python3 -c "print(f'{($2 - $1) / $HZ / ($3 / 1e9):.2f}s/GB' if $3 else '-')"; }
declare -A title=([up1]="TCP upload, 1 stream" [up16]="TCP upload, 16 streams" [down1]="TCP download (-R), 1 stream"
                  [down16]="TCP download (-R), 16 streams" [udp]="UDP upload, 1400-byte datagrams"
                  [idle]="TCP download (-R), 1 stream, $idle_n idle connections open"
                  [idleup]="TCP upload, 1 stream, $idle_n idle connections open"
                  [conn]="connections per second, 16 at a time" [burst]="200 fresh connections after 3,000 (ms)"
                  [http]="HTTP download of 1 GiB, sha256 checked"
                  [rss]="resident memory per idle connection, $rss_n held (B/conn)")
# results: key "build|path|test" -> space-separated values per round.
declare -A bps cpu

# The user-mode peers: each in the client namespace (quor is not running),
# pinned to quor's core, serving a namespace of its own.
peers=()
for p in ${TUN_BENCH_PEERS:-pasta pasta-mtu1500 slirp4netns}; do
  if command -v "${p%-mtu1500}" >/dev/null; then peers+=("$p"); else echo "$p missing (Debian's passt / slirp4netns): skipped"; fi
done
pns="qbp$id"; ppid_=""
peer_start() {
  ip netns add "$pns"; ip -n "$pns" link set lo up
  case "$1" in
    pasta | pasta-mtu1500)
      mtu=(); [ "$1" = pasta-mtu1500 ] && mtu=(--mtu 1500)
      ip netns exec "$cns" taskset -c "$qcore" pasta --runas 0:0 "${mtu[@]}" --config-net --netns "/run/netns/$pns" -f \
        >"$work/peer.log" 2>&1 & ;;
    slirp4netns) ip netns exec "$cns" taskset -c "$qcore" slirp4netns --configure --mtu=65520 --disable-host-loopback \
                   --netns-type=path "/run/netns/$pns" tap0 >"$work/peer.log" 2>&1 & ;;
  esac
  ppid_=$!
  for _ in $(seq 100); do ip -n "$pns" route | grep -q "^default" && return 0; sleep 0.1; done
  echo "$1 did not come up"; cat "$work/peer.log"; exit 1
}
peer_stop() { kill "$ppid_" 2>/dev/null; wait "$ppid_" 2>/dev/null; ppid_=""; ip netns del "$pns" 2>/dev/null; }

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
      idling=; [[ "$t" == idle* ]] && idling=1
      [ -n "$idling" ] && idle_open 10.203.0.1
      # shellcheck disable=SC2086  # the arguments are words
      read -r d _ < <(iperf 10.203.0.1 ${args[$t]})
      [ -n "$idling" ] && { idle_close; idle_open 10.202.0.1; }
      c0=$(cpu_ticks "$pid")
      # shellcheck disable=SC2086
      if [ "$t" = rss ]; then read -r v bytes < <(rss_per_conn "$cns" "$pid" 10.202.0.1)
      else read -r v bytes < <(iperf 10.202.0.1 ${args[$t]}); fi
      c1=$(cpu_ticks "$pid")
      [ -n "$idling" ] && idle_close
      c=$(gb "$c0" "$c1" "$bytes")
      bps["$b|direct|$t"]+="$d "; bps["$b|tun|$t"]+="$v "; cpu["$b|$t"]+="$c "
      line+=" $t $(shown "$t" "$v") / $(shown "$t" "$d") $c;"
    done
    echo "$line"
    kill "$pid"; wait "$pid" 2>/dev/null; pid=""
    for _ in $(seq 50); do ip -n "$cns" route | grep -q "dev Quor" || break; sleep 0.1; done
  done
  for p in "${peers[@]}"; do
    peer_start "$p"; from="$pns"
    line="round $r $p (load $(cut -d' ' -f1 /proc/loadavg)):"
    for t in "${tests[@]}"; do
      [[ "$t" == idle* ]] && continue
      c0=$(cpu_ticks "$ppid_")
      # shellcheck disable=SC2086  # the arguments are words
      if [ "$t" = rss ]; then read -r v bytes < <(rss_per_conn "$pns" "$ppid_" 10.203.0.1)
      else read -r v bytes < <(iperf 10.203.0.1 ${args[$t]}); fi
      c1=$(cpu_ticks "$ppid_")
      c=$(gb "$c0" "$c1" "$bytes")
      bps["$p|$t"]+="$v "; cpu["$p|$t"]+="$c "
      line+=" $t $(shown "$t" "$v") $c;"
    done
    echo "$line"; from="$cns"; peer_stop
  done
done

echo "best of $rounds rounds of ${secs}s, quor on core $qcore, load now $(cut -d' ' -f1-3 /proc/loadavg)"
summary() {
  python3 - "$@" <<'PY'
import sys
title, tun, direct, cpu = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4].split()
def best(v):
    v = [int(x) for x in v]
    if "(ms)" in title or "(B/conn)" in title:
        ok = [x for x in v if x >= 0]
        return min(ok) if ok else -1
    return max(v)
t, d = best(tun), best(direct)
cs = [float(x[:-4]) for x in cpu if x.endswith("s/GB")]
ratio = f"{t / d:.3f}" if d > 0 else "n/a"
if "(B/conn)" in title:
    print(f"| {title} | TUN {t} |")
elif "(ms)" in title or "per second" in title:
    print(f"| {title} | TUN {t} | direct {d} | ratio {ratio} |")
else:
    print(f"| {title} | TUN {t / 1e9:.2f} Gbit/s, {min(cs) if cs else 0:.2f} CPU s/GB | direct {d / 1e9:.2f} Gbit/s | ratio {ratio} |")
PY
}
for b in "${!builds[@]}"; do
  echo "build $b: ${builds[$b]}"
  for t in "${tests[@]}"; do summary "${title[$t]}" "${bps[$b|tun|$t]}" "${bps[$b|direct|$t]}" "${cpu[$b|$t]}"; done
done
# One stream with the idle connections open against one without: the cost
# of a segment must not grow with the number of connections.
for b in "${!builds[@]}"; do
  for pair in idle:down1 idleup:up1; do
    with=${pair%%:*} without=${pair##*:}
    [[ " ${tests[*]} " == *" $with "* && " ${tests[*]} " == *" $without "* ]] || continue
    python3 - "$b" "${title[$with]}" "${bps[$b|tun|$with]}" "${bps[$b|tun|$without]}" <<'PY'
import sys
b, title, idle, none = sys.argv[1], sys.argv[2], max(int(x) for x in sys.argv[3].split()), max(int(x) for x in sys.argv[4].split())
print(f"build {b}: {title} / without them: {idle / none:.3f}" if none else f"build {b}: n/a")
PY
  done
done
# quor (the first build) against each peer: above 1 quor is ahead, except
# for the burst's milliseconds and the memory per connection, where below 1 is.
# Rounds take turns, so the median of each round's ratio is the steadier
# figure where the machine drifts within a run; cpu is quor's CPU seconds
# per GB over the peer's (below 1 quor spends less).
for p in "${peers[@]}"; do
  for t in "${tests[@]}"; do
    [[ "$t" == idle* ]] && continue
    python3 - "$p" "${title[$t]}" "${bps[0|tun|$t]}" "${bps[$p|$t]}" "${cpu[0|$t]}" "${cpu[$p|$t]}" <<'PY'
import statistics, sys
p, title = sys.argv[1], sys.argv[2]
q, o = [int(x) for x in sys.argv[3].split()], [int(x) for x in sys.argv[4].split()]
qc, oc = sys.argv[5].split(), sys.argv[6].split()
low = "(ms)" in title or "(B/conn)" in title
pairs = [(a, b) for a, b in zip(q, o) if a > 0 and b > 0]
if low:
    q, o = [x for x in q if x >= 0], [x for x in o if x >= 0]
    q, o = (min(q) if q else 0), (min(o) if o else 0)
else:
    q, o = max(q), max(o)
if q <= 0 or o <= 0:
    print(f"quor/{p} {title}: n/a (a run failed)")
    sys.exit()
line = f"quor/{p} {title}: {q / o:.3f}"
if len(pairs) > 1:
    line += f", median of rounds {statistics.median(a / b for a, b in pairs):.3f}"
cpus = [(float(a[:-4]), float(b[:-4])) for a, b in zip(qc, oc) if a.endswith("s/GB") and b.endswith("s/GB")]
cpus = [(a, b) for a, b in cpus if b > 0]
if cpus:
    line += f", cpu {statistics.median(a / b for a, b in cpus):.3f}"
print(line)
PY
  done
done
