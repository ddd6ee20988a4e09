#!/usr/bin/env bash
# Servers that keep quor waiting or busy (tests/fixtures/hostile/
# hostile_deadline_server.py). A silent Snell or Mieru server (both reply
# before their target speaks): each local client gets a reset within the
# deadline, both at once, with one line naming the proxy. A VLESS (with and
# without Vision) or AnyTLS server that completes TLS and then never answers
# shows no reply to wait for (a VLESS server may hold its header until the
# target speaks, an AnyTLS server of version 1 never answers opens): its
# clients stay connected past that deadline, as over Trojan, without the
# line. A DNS-over-TCP upstream streaming 1 GiB of tiny frames: DIRECT
# fetches through the same listener meanwhile are never held for a second,
# and the lookup still fails cleanly.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
source "$(dirname "$0")/lib/hostile_probe.sh"
FIX="$(cd "$(dirname "$0")/../fixtures/hostile" && pwd)"
need_tools openssl curl python3

tls_certs
# The DIRECT target runs in a process of its own: the Python lock of the
# flood would slow it, not quor.
python3 -u "$FIX/hostile_deadline_server.py" --cert "$T/tls/server.pem" --key "$T/tls/server.key" \
  --only tls-silent tcp-silent dns-tcp-flood >"$T/ports" 2>"$T/fixture.err" &
PIDS+=($!)
python3 -u "$FIX/hostile_deadline_server.py" --only web >"$T/web.port" 2>"$T/web.err" &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^ready' "$T/ports" && grep -q '^ready' "$T/web.port" && break; sleep 0.1; done
grep -q '^ready' "$T/ports" && grep -q '^ready' "$T/web.port" ||
  { echo "FAIL fixture did not start"; cat "$T/fixture.err" "$T/web.err"; exit 1; }
port() { awk -v c="$1" '$1 == c { print $2 }' "$T/ports" "$T/web.port" | tail -1; }
MIX=$(freeport)
UUID=0b3c2d1e-4f5a-4b6c-8d7e-9f0a1b2c3d4e
TLS=$(port tls-silent)
TCP=$(port tcp-silent)

cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
dns-server = tcp://127.0.0.1:$(port dns-tcp-flood)
proxy-test-url = http://127.0.0.1:$(port web)/
internet-test-url = http://127.0.0.1:$(port web)/
ca-file = $T/tls/ca.pem

[Proxy]
vless-silent = vless, 127.0.0.1, $TLS, uuid=$UUID, sni=tls.via.test
vision-silent = vless, 127.0.0.1, $TLS, uuid=$UUID, sni=tls.via.test, flow=xtls-rprx-vision
anytls-silent = anytls, 127.0.0.1, $TLS, password=any-pw, sni=tls.via.test
snell-silent = snell, 127.0.0.1, $TCP, psk=snell-psk
mieru-silent = mieru, 127.0.0.1, $TCP, username=alice, password=mieru-pw

[Rule]
DOMAIN,vless.test,vless-silent
DOMAIN,vision.test,vision-silent
DOMAIN,anytls.test,anytls-silent
DOMAIN,snell.test,snell-silent
DOMAIN,mieru.test,mieru-silent
FINAL,DIRECT
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
QPID=$!
PIDS+=($QPID)
for _ in $(seq 600); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" || { echo "FAIL quor did not start"; tail -30 "$T/quor.out"; exit 1; }
waitport "$MIX" || { echo "FAIL quor did not listen"; exit 1; }
PROBE_WEB=$(port web)

# Silent servers, all at once: a SOCKS5 connect by name, a request, then how
# the connection ended and after how long (at most 18 s).
python3 - "$MIX" >"$T/silent.out" 2>&1 <<'PY'
import socket, struct, sys, threading, time
mix = int(sys.argv[1])
names = ["vless", "vision", "anytls", "snell", "mieru"]
out = {}

def run(name):
    t = time.monotonic()
    c = socket.create_connection(("127.0.0.1", mix), timeout=18)
    host = (name + ".test").encode()
    c.sendall(b"\x05\x01\x00")
    c.recv(2)
    c.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 8080))
    r = c.recv(10)
    if len(r) < 2 or r[1] != 0:
        out[name] = "refused %.1f" % (time.monotonic() - t)
        return
    c.sendall(b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
    try:
        end = "eof" if not c.recv(4096) else "data"
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "hung"
    out[name] = "%s %.1f" % (end, time.monotonic() - t)

threads = [threading.Thread(target=run, args=(n,)) for n in names]
for t in threads:
    t.start()
for t in threads:
    t.join()
for n in names:
    print(n, out.get(n, "none"))
PY
for p in vless vision anytls snell mieru; do
  read -r end took < <(awk -v p="$p" '$1 == p { print $2, $3 }' "$T/silent.out")
  tag="[$p] '$p-silent'"
  [ "$p" = vision ] && tag="[vless] 'vision-silent'"
  n=$(grep -cF "$tag the server did not answer the request within 10 s" "$T/quor.out")
  case $p in
    snell | mieru)
      if [ "$end" = reset ] && python3 -c "import sys; sys.exit(0 if $took < 17 else 1)"; then
        ok "$p: a silent server ends in a reset after ${took}s"
      else
        bad "$p: a silent server gave '$end' after ${took:-?}s"
      fi
      [ "$n" = 1 ] && ok "$p: one line names the proxy" || bad "$p: $n lines name the proxy" ;;
    *)
      [ "$end" = hung ] && ok "$p: no reply to wait for, the client still waits after ${took}s" ||
        bad "$p: a server without a reply to wait for gave '$end' after ${took:-?}s"
      [ "$n" = 0 ] && ok "$p: no deadline line" || bad "$p: $n deadline lines" ;;
  esac
done

# A flood beside the DIRECT probe: the lookup fails at its own time-out.
drive_dns() {
  curl -s --max-time 20 -x "socks5h://127.0.0.1:$MIX" -o /dev/null "http://n.dns.test:8080/"
  echo "lookup over"
}
run_case dns-tcp-flood drive_dns "[DNS] n.dns.test resolve failed: Timeout"

kill -0 "$QPID" 2>/dev/null && ok "quor still runs" || bad "quor exited"
[ $fail = 0 ] || tail -40 "$T/quor.out"
exit $fail
