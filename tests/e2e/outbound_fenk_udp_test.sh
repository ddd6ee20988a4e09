#!/usr/bin/env bash
# The Fenk UDP carrier end to end, inside a network namespace of its own:
# a DNS query through quor's SOCKS5 UDP and a Fenk entry with udp=true
# reaches dnsmasq through the test server, and the session's path probe of
# the granted 1352 bytes is answered; with a firewall rule dropping UDP
# packets of 1300 bytes and more, the probe fails, quor warns that it falls
# back to 1232, and DNS keeps working over a new 1232-byte session.
set -u
CLI="$1"
if [ "${FENK_IN_NS:-}" != 1 ]; then
  source "$(dirname "$0")/lib/netns_lock.sh"
  source "$(dirname "$0")/lib/needs.sh"
  [ "$(id -u)" = 0 ] || skip "needs root"
  need_tools ip iptables
  NS="fenkudp$$"
  ip netns add "$NS" || { echo "FAIL cannot create a namespace"; exit 1; }
  ip netns exec "$NS" ip link set lo up
  FENK_IN_NS=1 ip netns exec "$NS" bash "$0" "$CLI"
  rc=$?
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null
  ip netns del "$NS"
  exit $rc
fi

source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/fenk_server"
need_tools dnsmasq dig python3
[ -x "$FIX" ] || { echo "FAIL fenk_server not built at $FIX"; exit 1; }

WEB=$(freeport)  # named by the profile's test URLs only
dns_start
PSK=$(head -c 32 /dev/urandom | base64 -w0)
fixture_start_as fenk "$FIX" --psk "$PSK" --udp

ENTRY="p = fenk, 127.0.0.1, $FP, psk=$PSK, udp=true"
quor_start "$ENTRY"
udp_ok "fenk udp carrier"
sleep 0.5
if grep -q "udp session up, limit 1352" "$T/fenk.log" && grep -q "udp ping of 1352 bytes" "$T/fenk.log"; then
  ok "session granted 1352 and its path probe answered"
else
  bad "no 1352-byte session or probe at the server"
  cat "$T/fenk.log"
fi
quor_stop

# Packets of 1300 bytes and more are lost on this path.
iptables -A OUTPUT -o lo -p udp -m length --length 1300:65535 -j DROP ||
  { echo "FAIL cannot add the firewall rule"; exit 1; }
: >"$T/fenk.log"
quor_start "$ENTRY"
# One association held for six queries a second apart: the probe of the
# first session fails meanwhile and the later queries ride a new session.
answers=$(python3 - "$MIX" "$DNSQ" <<'PY'
import socket, struct, sys, time
socks, dns_port = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(("127.0.0.1", socks), timeout=5)
c.sendall(b"\x05\x01\x00"); c.recv(2)
c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
relay = struct.unpack(">H", c.recv(10)[8:10])[0]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(1)
head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dns_port)
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x04name\x04test\x00" + struct.pack(">HH", 1, 1)
for _ in range(6):
    got = ""
    for _ in range(2):
        u.sendto(head + q, ("127.0.0.1", relay))
        try:
            got = ".".join(str(b) for b in u.recvfrom(4096)[0][-4:])
            break
        except socket.timeout:
            pass
    print(got or "none")
    time.sleep(1)
PY
)
if grep -qF "[fenk-udp] 'p' path does not carry 1352-byte packets, falling back to 1232" "$T/quor.out"; then
  ok "path-MTU fallback warning"
else
  bad "no fallback warning"
  tail -20 "$T/quor.out"
fi
[ "$(echo $answers)" = "10.1.2.3 10.1.2.3 10.1.2.3 10.1.2.3 10.1.2.3 10.1.2.3" ] &&
  ok "DNS answered through the fallback" || bad "DNS answers across the fallback: $(echo $answers)"
grep -q "udp session up, limit 1232" "$T/fenk.log" && ok "the new session requested 1232" ||
  { bad "no 1232-byte session"; cat "$T/fenk.log"; }
quor_stop

exit $fail
