#!/usr/bin/env bash
# A path that goes dark after the handshake: quor, a Snell server and the
# client in a namespace of their own, and once quor's connection to the
# server is up a netfilter rule drops everything that goes to the server,
# so the request stays unacknowledged. The client's connection still fails
# near the 10 s the server has to answer, with the line naming the proxy,
# not after the quarter of an hour TCP would retry.
# ctest-label: sanitized
set -u
CLI="$(realpath "$1")"
source "$(dirname "$0")/lib/netns_lock.sh"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/netns.sh"
FIXBIN="$(dirname "$CLI")/fixtures"
need_tools ip iptables python3
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -x "$FIXBIN/snell_server" ] || { echo "FAIL snell_server not built in $FIXBIN"; exit 1; }

ns="qbh$$"
ip netns add "$ns" || { echo "FAIL cannot create namespace $ns"; exit 1; }
NETNS_MADE+=("$ns")
trap 'cleanup; netns_remove' EXIT
ip -n "$ns" link set lo up
N() { ip netns exec "$ns" "$@"; }

fixture_start_as sn N "$FIXBIN/snell_server" --psk psk-b
SN=$FP
# A target that takes the connection and says nothing.
N python3 -c "
import socket, time
s = socket.socket()
s.bind(('127.0.0.1', 8081))
s.listen(8)
cs = []
while True:
    cs.append(s.accept()[0])
" &
PIDS+=($!)

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:1080
dns-server = 127.0.0.1:53
proxy-test-url = http://127.0.0.1:8081/
internet-test-url = http://127.0.0.1:8081/

[Proxy]
sn = snell, 127.0.0.1, $SN, psk=psk-b

[Rule]
FINAL,sn
CONF
N "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "quor started" "$T/quor.out" && break; sleep 0.1; done
grep -q "quor started" "$T/quor.out" || { echo "FAIL quor did not start"; cat "$T/quor.out"; exit 1; }

read -r end took < <(N python3 - "$SN" <<'PY'
import socket, struct, subprocess, sys, time
c = socket.create_connection(("127.0.0.1", 1080), timeout=45)
c.sendall(b"\x05\x01\x00")
c.recv(2)
c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 8081))
c.recv(10)
# quor's connection to the server is up: from now on nothing reaches it.
subprocess.run(["iptables", "-A", "INPUT", "-p", "tcp", "--dport", sys.argv[1], "-j", "DROP"], check=True)
t = time.monotonic()
c.sendall(b"GET / HTTP/1.1\r\nHost: dark.test\r\n\r\n")
try:
    end = "eof" if not c.recv(4096) else "data"
except ConnectionResetError:
    end = "reset"
except socket.timeout:
    end = "hung"
print(end, "%.1f" % (time.monotonic() - t))
PY
)
if [ "${end:-}" = reset ] || [ "${end:-}" = eof ]; then
  python3 -c "import sys; sys.exit(0 if 9 < ${took:-0} < 30 else 1)" &&
    ok "the client's connection ended ($end) after ${took}s" || bad "the client's connection ended ($end) after ${took}s"
else
  bad "the client's connection gave '${end:-?}' after ${took:-?}s"
fi
grep -qF "[snell] 'sn' the server did not answer the request within 10 s" "$T/quor.out" &&
  ok "one line names the proxy" || { bad "no line names the Snell proxy"; tail -20 "$T/quor.out"; }
exit $fail
