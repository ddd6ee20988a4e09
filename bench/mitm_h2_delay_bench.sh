#!/usr/bin/env bash
# MITM downloads from an HTTP/2 origin 50 ms away: nghttpd over TLS in one
# network namespace, quor and mitmproxy's mitmdump in another, joined by a
# VDE hub and wirefilter adding 25 ms each way (the kernel may lack netem).
# curl in the proxies' namespace downloads the same file through each,
# offering HTTP/2, best of 3, and through quor limited to HTTP/1.1 (mitmdump
# offers the origin the client's ALPN, which an HTTP/2-only origin refuses);
# prints MB/s, with a download straight to the origin for what the link
# carries, and the quor/mitmdump ratio last. Needs root, nghttpd, mitmdump,
# vde_switch and wirefilter (scripts/install-packages.sh --bench).
# Usage: bench/mitm_h2_delay_bench.sh [path/to/build] [MB]
set -u
source "$(dirname "$0")/../tests/e2e/lib/netns_lock.sh"
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
MB="${2:-32}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need nghttpd mitmdump vde_switch wirefilter curl openssl ip
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
[ -x "$CLI" ] || { echo "no quor_cli at $CLI"; exit 1; }

id=$$; NP="qmd$id"; NO="qmo$id"  # the proxies' namespace, the origin's
VDE="$T/vde"
teardown() {
  [ -s "$VDE/wf.pid" ] && kill -- "-$(cat "$VDE/wf.pid")" 2>/dev/null
  [ -s "$VDE/sw.pid" ] && kill "$(cat "$VDE/sw.pid")" 2>/dev/null
  ip netns del "$NP" 2>/dev/null; ip netns del "$NO" 2>/dev/null
  rm -rf "/etc/netns/$NP"
}
trap 'teardown; cleanup' EXIT
mkdir -p "$VDE"
# mitmdump resolves bench.test by the hosts file `ip netns exec` gives it.
mkdir -p "/etc/netns/$NP" && echo "10.231.0.2 bench.test" >"/etc/netns/$NP/hosts"
ip netns add "$NP" && ip netns add "$NO" || exit 1
ip -n "$NP" tuntap add dev A mode tap && ip -n "$NO" tuntap add dev B mode tap || exit 1
for ns in "$NP" "$NO"; do ip -n "$ns" link set lo up; done
ip -n "$NP" addr add 10.231.0.1/24 dev A && ip -n "$NP" link set A up
ip -n "$NO" addr add 10.231.0.2/24 dev B && ip -n "$NO" link set B up
ip netns exec "$NP" vde_switch --daemon --hub --tap A --sock "$VDE/sw" --pidfile "$VDE/sw.pid" \
  </dev/null >"$VDE/sw.log" 2>&1
for _ in $(seq 50); do [ -S "$VDE/sw/ctl" ] && break; sleep 0.1; done
ip netns exec "$NO" setsid -f sh -c "echo \$\$ >'$VDE/wf.pid'; sleep infinity | wirefilter -v '$VDE/sw:tap://B' -d 25" \
  </dev/null >"$VDE/wf.log" 2>&1
for _ in $(seq 50); do ip netns exec "$NP" ping -c1 -W1 10.231.0.2 >/dev/null 2>&1 && break; sleep 0.1; done
RTT=$(ip netns exec "$NP" ping -c 5 -i 0.2 10.231.0.2 | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
[ -n "$RTT" ] || { echo "the delayed link did not come up"; cat "$VDE"/*.log; exit 1; }

tls_certs bench.test
www $((MB * 1000 * 1000))
OP=8443
ip netns exec "$NO" nghttpd -a 10.231.0.2 -d "$T/www" "$OP" "$T/tls/server.key" "$T/tls/server.pem" \
  >"$T/nghttpd.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do
  ip netns exec "$NP" curl -s --http2 --cacert "$T/tls/ca.pem" --resolve "bench.test:$OP:10.231.0.2" \
    -o /dev/null "https://bench.test:$OP/" && break
  sleep 0.1
done

QP=8080; MP=8081
mkdir -p "$T/quor/data"
cat >"$T/quor/quor.conf" <<CONF
[General]
http-listen = 127.0.0.1:$QP
dns-server = 127.0.0.1:53
proxy-test-url = http://127.0.0.1:$QP/
internet-test-url = http://127.0.0.1:$QP/
ca-file = $T/tls/ca.pem
loglevel = warn

[Host]
bench.test = 10.231.0.2

[MITM]
hostname = bench.test:$OP

[Rule]
FINAL,DIRECT
CONF
QUOR_DATA_DIR="$T/quor/data" ip netns exec "$NP" "$CLI" -c "$T/quor/quor.conf" >"$T/quor/quor.out" 2>&1 &
PIDS+=($!)
mkdir -p "$T/mitmdump"
ip netns exec "$NP" mitmdump -q --listen-host 127.0.0.1 -p "$MP" --set confdir="$T/mitmdump" \
  --set ssl_verify_upstream_trusted_ca="$T/tls/ca.pem" >"$T/mitmdump.log" 2>&1 &
PIDS+=($!)
QCA="$T/quor/data/state/mitm/ca.crt"; MCA="$T/mitmdump/mitmproxy-ca-cert.pem"
for _ in $(seq 100); do [ -s "$QCA" ] && [ -s "$MCA" ] && break; sleep 0.1; done
[ -s "$QCA" ] || { tail "$T/quor/quor.out"; exit 1; }
[ -s "$MCA" ] || { tail "$T/mitmdump.log"; exit 1; }

# mbps PROXY_PORT CA HTTP_VERSION: best of 3 downloads, MB/s; PROXY_PORT
# 0 goes straight to the origin.
mbps() {
  local best=0 v out via
  via=(--proxy "http://127.0.0.1:$1")
  [ "$1" = 0 ] && via=(--resolve "bench.test:$OP:10.231.0.2")
  for _ in 1 2 3; do
    out=$(ip netns exec "$NP" curl -s "$3" --max-time 600 -o "$T/body" "${via[@]}" --cacert "$2" \
      -w '%{http_code} %{size_download} %{speed_download}' "https://bench.test:$OP/big.bin")
    read -r code size v <<<"$out"
    [ "$code" = 200 ] && [ "$size" = $((MB * 1000 * 1000)) ] || {
      echo "download through port $1 failed: $out $(head -c 300 "$T/body")" >&2
      echo 0
      return
    }
    best=$(maxof "$best" "$v / 1e6")
  done
  echo "$best"
}
d2=$(mbps 0 "$T/tls/ca.pem" --http2); q2=$(mbps "$QP" "$QCA" --http2); q1=$(mbps "$QP" "$QCA" --http1.1)
m2=$(mbps "$MP" "$MCA" --http2)
printf '%d MB download from an HTTP/2 origin, %s ms round trip (MB/s, best of 3)\n' "$MB" "$RTT"
printf '  straight to the origin (the link)     %8.2f\n' "$d2"
printf '  through quor MITM, HTTP/2 client      %8.2f\n' "$q2"
printf '  through quor MITM, HTTP/1.1 client    %8.2f\n' "$q1"
printf '  through mitmdump, HTTP/2 client       %8.2f\n' "$m2"
print_load
python3 -c "
m = $m2
print(f'ratio quor/mitmdump, HTTP/2 client {$q2 / m:.3f}' if m else 'ratio quor/mitmdump: n/a')"
