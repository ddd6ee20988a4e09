#!/usr/bin/env bash
# iperf3 TCP and UDP between two namespaces, first routed directly, then
# through quor's TUN (auto-route, DIRECT), in one run. Prints both figures
# and the TUN/direct ratios, the TCP ratio last. Needs root.
# Usage: bench/tun_bench.sh path/to/quor_cli [seconds]
set -uo pipefail
cli="${1:?usage: tun_bench.sh quor_cli [seconds]}"
secs="${2:-5}"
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

d_tcp=$(tcp_bps); d_udp=$(udp_bps)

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
QUOR_DATA_DIR="$work/data" ip netns exec "$cns" "$cli" -c "$work/p.conf" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 50); do ip -n "$cns" route | grep -q "dev Quor" && break; sleep 0.1; done
ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" || { echo "TUN did not come up"; cat "$work/log"; exit 1; }
t_tcp=$(tcp_bps); t_udp=$(udp_bps)

mbps() { python3 -c "print(f'{$1/1e6:.0f} Mbit/s')"; }
echo "direct TCP: $(mbps "$d_tcp")   TUN TCP: $(mbps "$t_tcp")"
echo "direct UDP: $(mbps "$d_udp")   TUN UDP: $(mbps "$t_udp") (received, loss subtracted)"
python3 -c "print(f'UDP ratio TUN/direct: {$t_udp/$d_udp:.2f}')"
python3 -c "print(f'TCP ratio TUN/direct: {$t_tcp/$d_tcp:.2f}')"
