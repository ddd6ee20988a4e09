#!/usr/bin/env bash
# Per-process diversion between two namespaces: a 1 GB download by curl
# (diverted by name) against the same download by an undiverted copy of
# curl, and new connections per second (one curl, a fresh connection per
# request) both ways, all while quor diverts curl (DIRECT). Prints the
# figures and the diverted/undiverted ratios, the download ratio last.
# Needs root, nginx, curl and iptables.
# Usage: bench/divert_bench.sh path/to/quor_cli [connections]
set -uo pipefail
cli="${1:?usage: divert_bench.sh quor_cli [connections]}"
conns="${2:-2000}"
for c in nginx curl iptables; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
id=$$; cns="qdbc$id"; sns="qdbs$id"; work=$(mktemp -d); pid=""; spid=""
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
ip -n "$cns" addr add 10.221.0.2/24 dev "vc$id"; ip -n "$cns" link set "vc$id" up
ip -n "$sns" addr add 10.221.0.1/24 dev "vs$id"; ip -n "$sns" link set "vs$id" up
ip -n "$sns" addr add 10.222.0.1/32 dev lo
ip -n "$cns" route add default via 10.221.0.1

mkdir -p "$work/www" "$work/bin"
chmod 755 "$work" "$work/www"  # the web server's workers read as another user
truncate -s 1G "$work/www/big.bin"
echo ok > "$work/www/s"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server { listen 10.222.0.1:80 reuseport; root $work/www; }
}
CONF
ip netns exec "$sns" nginx -c "$work/nginx.conf" -g 'daemon off;' &
spid=$!
for _ in $(seq 50); do ip netns exec "$sns" curl -sf -o /dev/null http://10.222.0.1/s && break; sleep 0.1; done
cp "$(command -v curl)" "$work/bin/plaincurl"

cat > "$work/p.conf" <<CONF
[General]
loglevel = warn
dns-server = 10.221.0.1
proxy-test-url = http://10.222.0.1/
internet-test-url = http://10.222.0.1/
[Divert]
enable = true
process = curl
[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$work/data" ip netns exec "$cns" "$cli" -c "$work/p.conf" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 50); do ip netns exec "$cns" iptables-save -t mangle 2>/dev/null | grep -q QUOR_DIVERT && break; sleep 0.1; done
ip netns exec "$cns" iptables-save -t mangle | grep -q QUOR_DIVERT || { echo "diversion did not start"; cat "$work/log"; exit 1; }

download() {  # bytes per second, best of 3
  local best=0
  for _ in 1 2 3; do
    v=$(ip netns exec "$cns" "$1" -sf -o /dev/null -w '%{speed_download}' http://10.222.0.1/big.bin)
    best=$(python3 -c "print(max($best, float('$v')))")
  done
  echo "$best"
}
cps() {  # new connections per second
  local t0 t1
  t0=$(date +%s.%N)
  ip netns exec "$cns" "$1" -s -o /dev/null -H 'Connection: close' "http://10.222.0.1/s?[1-$conns]" || return 1
  t1=$(date +%s.%N)
  python3 -c "print($conns/($t1-$t0))"
}
d_dl=$(download "$work/bin/plaincurl"); v_dl=$(download curl)
d_cps=$(cps "$work/bin/plaincurl"); v_cps=$(cps curl)
python3 - "$d_dl" "$v_dl" "$d_cps" "$v_cps" <<'PY'
import sys
d_dl, v_dl, d_cps, v_cps = map(float, sys.argv[1:])
print(f"undiverted download: {d_dl*8/1e6:.0f} Mbit/s   diverted: {v_dl*8/1e6:.0f} Mbit/s")
print(f"undiverted connections: {d_cps:.0f}/s   diverted: {v_cps:.0f}/s")
print(f"connections ratio diverted/undiverted: {v_cps/d_cps:.2f}")
print(f"download ratio diverted/undiverted: {v_dl/d_dl:.2f}")
PY
