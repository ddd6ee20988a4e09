#!/usr/bin/env bash
# Hysteria2 over a lossy link: quor and curl in one network namespace, the
# Hysteria2 test server and nginx in another, 5% of the packets dropped each
# way (netem where the kernel has it, else an iptables statistic rule); a
# 50 MB file over Salamander and a port range keeps its sha256.
set -u
CLI="$(realpath "$1")"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/netns.sh"
FIX="$(dirname "$CLI")/fixtures/hy2_server"
need_tools nginx curl openssl ip iptables
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -x "$FIX" ] || { echo "FAIL hy2_server not built at $FIX"; exit 1; }

id=$$
cns="hy2c$id"
sns="hy2s$id"
net="10.$((id % 200 + 20)).$((id / 200 % 250)).0"
sip="${net%.0}.1"
trap 'cleanup; netns_remove' EXIT
netns_pair "$cns" "$sns" "hc$id" "hs$id" "${net%.0}"

droprule=0
for pair in "$cns:hc$id" "$sns:hs$id"; do
  ns="${pair%%:*}"
  dev="${pair#*:}"
  if ! ip netns exec "$ns" tc qdisc add dev "$dev" root netem loss 5% 2>/dev/null; then
    ip netns exec "$ns" iptables -A INPUT -i "$dev" -p udp -m statistic --mode random --probability 0.05 -j DROP ||
      { echo "FAIL neither netem nor the iptables statistic match"; exit 1; }
    droprule=1
  fi
done

mkdir -p "$T/www" "$T/nginx"
chmod 755 "$T" "$T/www"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
chmod 644 "$T/www/big.bin"
BIGSUM=$(sha256sum "$T/www/big.bin" | cut -d' ' -f1)
cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; server { listen 127.0.0.1:8080; root $T/www; } }
CONF
ip netns exec "$sns" nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=proxy.test" \
  -addext "subjectAltName=DNS:proxy.test" -keyout "$T/key.pem" -out "$T/cert.pem" 2>/dev/null
ip netns exec "$sns" "$FIX" --listen "$sip" --cert "$T/cert.pem" --key "$T/key.pem" --ports 4430-4433 \
  --password lossy --obfs salt-pass >"$T/hy2.out" 2>"$T/hy2.log" &
PIDS+=($!)

cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:1080
dns-server = 127.0.0.1:53
proxy-test-url = http://127.0.0.1:8080/
internet-test-url = http://127.0.0.1:8080/
ca-file = $T/cert.pem

[Proxy]
p = hysteria2, $sip, 4430, sni=proxy.test, password=lossy, obfs=salamander, obfs-password=salt-pass, port-hopping=4430-4433, port-hopping-interval=5

[Rule]
FINAL,p
CONF
ip netns exec "$cns" "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  ip netns exec "$cns" bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080' 2>/dev/null && break
  sleep 0.05
done

rm -f "$T/got"
if ip netns exec "$cns" curl -sf --max-time 120 --proxy socks5h://127.0.0.1:1080 -o "$T/got" \
  http://127.0.0.1:8080/big.bin && [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$BIGSUM" ]; then
  ok "50 MB with 5% loss each way keeps its sha256"
else
  bad "lossy 50 MB fetch"
  tail -20 "$T/quor.out"
  tail -5 "$T/hy2.log"
fi
if [ "$droprule" = 1 ]; then
  n=$(ip netns exec "$cns" iptables -L INPUT -v -n -x | awk '/statistic/ {print $1}')
  [ "${n:-0}" -gt 0 ] && ok "the drop rule dropped $n packets" || bad "the drop rule dropped nothing"
fi
exit $fail
