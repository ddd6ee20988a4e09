#!/usr/bin/env bash
# What the C heap holds for each idle connection through quor's TUN
# (auto-route, DIRECT): quor runs under the allocation census
# (bench/alloc_census.c), N connections are opened from its namespace to a
# server that keeps them, and the allocations they added are printed per
# connection, by chunk size and the code that made them. The figures are
# glibc chunks (a request rounded up to 16 bytes, 8 of them glibc's), the
# heap's part of bench/tun_bench.sh's resident memory per connection.
# Needs root. Usage: bench/tun_idle_census.sh quor_cli [connections]
source "$(dirname "$0")/../tests/e2e/lib/netns_lock.sh"
set -uo pipefail
cli="${1:?usage: tun_idle_census.sh quor_cli [connections]}"
n="${2:-2000}"
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
id=$$; cns="qcc$id"; sns="qcs$id"; work=$(mktemp -d); pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -shared -fPIC -o "$work/census.so" "$here/alloc_census.c" -ldl -lpthread || exit 1
ip netns add "$cns"; ip netns add "$sns"
ip link add "vc$id" type veth peer name "vs$id"
ip link set "vc$id" netns "$cns"; ip link set "vs$id" netns "$sns"
ip -n "$cns" link set lo up; ip -n "$sns" link set lo up
ip -n "$cns" addr add 10.211.0.2/24 dev "vc$id"; ip -n "$cns" link set "vc$id" up
ip -n "$sns" addr add 10.211.0.1/24 dev "vs$id"; ip -n "$sns" link set "vs$id" up
ip -n "$sns" addr add 10.212.0.1/32 dev lo
ip -n "$cns" route add default via 10.211.0.1
ip netns exec "$sns" python3 "$here/tun_hold.py" serve 10.212.0.1 &
pids+=($!)
cat > "$work/p.conf" <<CONF
[General]
loglevel = warn
dns-server = 10.211.0.1
proxy-test-url = http://10.212.0.1/
internet-test-url = http://10.212.0.1/
[Tun]
enable = true
auto-route = true
[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$work/data" ALLOC_CENSUS_DIR="$work" LD_PRELOAD="$work/census.so" ip netns exec "$cns" "$cli" \
  -c "$work/p.conf" >"$work/log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" && break; sleep 0.1; done
ip -n "$cns" route | grep -q "^0.0.0.0/1 dev Quor" || { echo "TUN did not come up"; cat "$work/log"; exit 1; }
census() {
  touch "$work/dump"
  for _ in $(seq 600); do [ -e "$work/dump" ] || return 0; sleep 0.1; done
  echo "no census"; exit 1
}
sleep 1; census
ip netns exec "$cns" python3 "$here/tun_hold.py" open 10.212.0.1 "$n" "$work/ready" &
pids+=($!)
for _ in $(seq 1200); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the idle connections did not open"; exit 1; }
sleep 2; census
[ -n "${ALLOC_CENSUS_KEEP:-}" ] && cp "$work"/census.* "$work"/allocs.* "$work"/maps.* "$ALLOC_CENSUS_KEEP"/
python3 "$here/alloc_census.py" "$work" 0 1 "$n"
