#!/usr/bin/env bash
# MASQUE benchmark: a 1 GiB download through quor's MASQUE outbound (plain
# CONNECT over HTTP/3, on loopback) and through CONNECT-IP over HTTP/3 and
# HTTP/2 (the test server in a network namespace, bridged to a TUN device
# with nginx behind it), beside quor's Shadowsocks aes-128-gcm outbound to
# ss-server. Best of three; prints the figures, the ratios last. Needs root
# for the namespace.
# Usage: bench/masque_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
NS="quor-mqbench-$$"
VH="mqbh$$"
ns_cleanup() {
  cleanup
  ip link del "$VH" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
}
trap ns_cleanup EXIT
need ss-server nginx curl python3 openssl ip
fixture_bin masque_server
www $((1024 * 1024 * 1024))
web_up 256
tls_certs bench.test
CERT=(--cert "$T/tls/server.pem" --key "$T/tls/server.key")
CA="ca-file = $T/tls/ca.pem"

fixture_up masque "${CERT[@]}"
quor_client masque "p = masque, 127.0.0.1, $FPORT, sni=bench.test, udp=false" "$CA"
MQ=$MIX
ss_baseline

# CONNECT-IP: the server in a namespace, its TUN device in front of nginx.
in_ns() { ip netns exec "$NS" "$@"; }
ns_bg() {
  local pf="$1"
  shift
  ip netns exec "$NS" bash -c 'echo $$ >"$0"; exec "$@"' "$pf" "$@" &
  for _ in $(seq 100); do [ -s "$pf" ] && break; sleep 0.02; done
  PIDS+=("$(cat "$pf")")
}
ip netns add "$NS" || { echo "cannot create a network namespace (root needed)"; exit 1; }
ip link add "$VH" type veth peer name mqbn0
ip link set mqbn0 netns "$NS"
ip addr add 10.79.0.1/30 dev "$VH" && ip link set "$VH" up
in_ns ip addr add 10.79.0.2/30 dev mqbn0
in_ns ip link set mqbn0 up
in_ns ip link set lo up
in_ns ip tuntap add dev mqt0 mode tun
in_ns ip addr add 10.77.0.1/24 dev mqt0
in_ns ip link set mqt0 up
sed "s/listen 127.0.0.1:$WEB/listen 10.77.0.1:8080/; s|nginx.pid|nginx-ns.pid|" "$T/nginx/nginx.conf" >"$T/nginx/ns.conf"
ns_bg "$T/nginx-ns.run" nginx -c "$T/nginx/ns.conf" -g 'daemon off;'
ns_bg "$T/fixip.run" "$FIX" "${CERT[@]}" --listen 10.79.0.2 --tun mqt0 --h2 \
  >"$T/fixip.port" 2>"$T/fixip.log"
for _ in $(seq 100); do
  IP3=$(sed -n 's/^listening //p' "$T/fixip.port")
  IP2=$(sed -n 's/^listening-h2 //p' "$T/fixip.port")
  [ -n "$IP3" ] && [ -n "$IP2" ] && break
  sleep 0.05
done
[ -n "$IP2" ] || { echo "masque_server (CONNECT-IP) did not start"; cat "$T/fixip.log"; exit 1; }
IPURL="http://10.77.0.1:8080/big.bin"
quor_client ip3 "p = masque, 10.79.0.2, $IP3, sni=bench.test, mode=ip, dns=local, udp=false" "$CA"
MI3=$MIX
quor_client ip2 "p = masque, 10.79.0.2, $IP2, sni=bench.test, mode=ip, transport=h2, dns=local, udp=false" "$CA"
MI2=$MIX

best_download "$MQ" >/dev/null  # warm-up
tmq=$(best_download "$MQ"); tss=$(best_download "$SS")
ti3=$(best_download "$MI3" "$IPURL"); ti2=$(best_download "$MI2" "$IPURL")
python3 - "$tmq" "$tss" "$ti3" "$ti2" <<'PY'
import sys
tmq, tss, ti3, ti2 = map(float, sys.argv[1:])
print("1 GiB download: masque CONNECT (h3) %.0f MiB/s, CONNECT-IP (h3) %.0f MiB/s, CONNECT-IP (h2) %.0f MiB/s, "
      "ss aes-128-gcm %.0f MiB/s" % (1024 / tmq, 1024 / ti3, 1024 / ti2, 1024 / tss))
print("ratio masque CONNECT/ss: %.2f" % (tss / tmq))
print("ratio CONNECT-IP h3/ss: %.2f, CONNECT-IP h2/ss: %.2f" % (tss / ti3, tss / ti2))
PY
