#!/usr/bin/env bash
# iperf3 TCP and UDP between two namespaces, first routed directly, then
# through quor's TUN (auto-route, DIRECT), alternating for a number of
# rounds. Prints each round, quor's CPU time per GB moved, and the best
# figures' TUN/direct ratios, the TCP ratio last. Needs root; pin it with
# taskset to keep the figures comparable.
# Usage: bench/tun_bench.sh path/to/quor_cli [seconds] [rounds]
set -uo pipefail
cli="${1:?usage: tun_bench.sh quor_cli [seconds]}"
secs="${2:-5}"
rounds="${3:-3}"
command -v iperf3 >/dev/null || { echo "iperf3 missing (apt-get install iperf3)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
id=$$; cns="qbc$id"; sns="qbs$id"; work=$(mktemp -d); pid=""; spid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$spid" ] && kill "$spid" 2>/dev/null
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
ip -n "$sns" addr add 10.202.0.1/32 dev lo
ip -n "$cns" route add default via 10.201.0.1
ip netns exec "$sns" iperf3 -s -B 10.202.0.1 >/dev/null 2>&1 &
spid=$!
sleep 0.5

tcp_bps() { ip netns exec "$cns" iperf3 -c 10.202.0.1 -t "$secs" -J | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'; }
udp_bps() { ip netns exec "$cns" iperf3 -c 10.202.0.1 -u -b 2G -l 1400 -t "$secs" -J | python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum"]; print(int(e["bits_per_second"]*(100-e["lost_percent"])/100))'; }

cat > "$work/p.conf" <<CONF
[General]
loglevel = warn
dns-server = 10.201.0.1
proxy-test-url = http://10.202.0.1/
internet-test-url = http://10.202.0.1/
[Tun]
enable = true
auto-route = true
[Rule]
FINAL,DIRECT
CONF

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU seconds quor spent per GB the test moved.
per_gb() { python3 -c "print(f'{($2 - $1) / $(getconf CLK_TCK) / ($3 * $secs / 8e9):.2f}')"; }
mbps() { python3 -c "print(f'{$1/1e6:.0f}')"; }
best() { python3 -c "import sys; print(max(int(x) for x in sys.argv[1:]))" "$@"; }
low() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }

dt=(); du=(); tt=(); tu=(); ct=(); cu=()
for r in $(seq "$rounds"); do
  d_tcp=$(tcp_bps); d_udp=$(udp_bps)
  QUOR_DATA_DIR="$work/data" ip netns exec "$cns" "$cli" -c "$work/p.conf" >"$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do ip -n "$cns" route | grep -q "dev Quor" && break; sleep 0.1; done
  ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" || { echo "TUN did not come up"; cat "$work/log"; exit 1; }
  c0=$(cpu_ticks "$pid"); t_tcp=$(tcp_bps); c1=$(cpu_ticks "$pid"); t_udp=$(udp_bps); c2=$(cpu_ticks "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null; pid=""
  for _ in $(seq 50); do ip -n "$cns" route | grep -q "dev Quor" || break; sleep 0.1; done
  c_tcp=$(per_gb "$c0" "$c1" "$t_tcp"); c_udp=$(per_gb "$c1" "$c2" "$t_udp")
  echo "round $r: TCP direct $(mbps "$d_tcp") TUN $(mbps "$t_tcp") Mbit/s (quor $c_tcp CPU s/GB);" \
       "UDP direct $(mbps "$d_udp") TUN $(mbps "$t_udp") Mbit/s (quor $c_udp CPU s/GB)"
  dt+=("$d_tcp"); du+=("$d_udp"); tt+=("$t_tcp"); tu+=("$t_udp"); ct+=("$c_tcp"); cu+=("$c_udp")
done

d_tcp=$(best "${dt[@]}"); d_udp=$(best "${du[@]}"); t_tcp=$(best "${tt[@]}"); t_udp=$(best "${tu[@]}")
echo "best of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "direct TCP: $(mbps "$d_tcp") Mbit/s   TUN TCP: $(mbps "$t_tcp") Mbit/s   quor $(low "${ct[@]}") CPU s/GB"
echo "direct UDP: $(mbps "$d_udp") Mbit/s   TUN UDP: $(mbps "$t_udp") Mbit/s   quor $(low "${cu[@]}") CPU s/GB" \
     "(received, loss subtracted)"
python3 -c "print(f'UDP ratio TUN/direct: {$t_udp/$d_udp:.2f}')"
python3 -c "print(f'TCP ratio TUN/direct: {$t_tcp/$d_tcp:.2f}')"
