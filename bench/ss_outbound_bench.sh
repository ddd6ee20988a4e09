#!/usr/bin/env bash
# Shadowsocks outbound benchmark on loopback, per cipher (aes-128-gcm,
# chacha20-ietf-poly1305): 1 GiB downloads through two clients of the same
# ss-server, quor's Shadowsocks outbound and ss-local, taking turns (best of
# three each), with each client's CPU seconds per GiB; beside them, for
# reference, quor's client to quor's own ss-listen. Then the resident memory
# per idle connection of each client towards ss-server (2,000 SOCKS5
# connections that made one small request and stay open). Prints the
# figures, the ratios last.
# Usage: [SS_METHODS="aes-128-gcm ..."] bench/ss_outbound_bench.sh [path/to/quor_cli]
set -u
CLI="${1:-$(dirname "$0")/../build/quor_cli}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need ss-server ss-local nginx curl python3
www $((1024 * 1024 * 1024)) small.txt=ok
ulimit -n 65536 2>/dev/null
web_up 8192 "keepalive_timeout 300s;"

# once PID SOCKS_PORT: "seconds cpu_seconds" of one download through a client process.
once() {
  local c0 c1 t
  c0=$(cpu_ticks "$1")
  t=$(download_secs "$2")
  c1=$(cpu_ticks "$1")
  echo "$t $(python3 -c "print(($c1 - $c0) / $HZ)")"
}
# faster "SECONDS CPU" "SECONDS CPU": the pair with the shorter time.
faster() { python3 -c "a, b = '$1'.split(), '$2'.split(); print(' '.join(a if float(a[0]) <= float(b[0]) else b))"; }

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
# idle PID SOCKS_PORT: KiB of resident memory per connection held open.
idle() {
  local before after n=2000
  before=$(rss "$1")
  rm -f "$T/idle.ready"
  python3 - "$2" "$WEB" "$T/idle.ready" "$n" <<'PY' &
import socket, struct, sys, time
proxy, web, ready, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    assert r[1] == 0
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = b""
    while not got.endswith(b"ok\n"):
        got += s.recv(4096)
    conns.append(s)
open(ready, "w").close()
time.sleep(60)
PY
  local holder=$!
  for _ in $(seq 1200); do [ -e "$T/idle.ready" ] && break; sleep 0.05; done
  sleep 1
  after=$(rss "$1")
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  python3 -c "print('%.1f' % (($after - $before) / $n))"
}

idle_ratio=""
out=""
for method in ${SS_METHODS:-aes-128-gcm chacha20-ietf-poly1305}; do
  QSS=$(freeport); QMIX=$(freeport); QMIX2=$(freeport); SSP=$(freeport); SL=$(freeport)
  quor_up "srv-$method" "$(profile "ss-listen = 127.0.0.1:$QSS, cipher=$method, password=bench-pw, udp=false" "")"
  quor_up "cli-$method" "$(profile "mixed-listen = 127.0.0.1:$QMIX" "p = ss, 127.0.0.1, $QSS, cipher=$method, password=bench-pw")"
  QCLI=$QPID
  # The same client towards ss-server, for the CPU comparison with ss-local.
  quor_up "cli2-$method" "$(profile "mixed-listen = 127.0.0.1:$QMIX2" "p = ss, 127.0.0.1, $SSP, cipher=$method, password=bench-pw")"
  QCLI2=$QPID
  ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m "$method" >/dev/null 2>&1 &
  PIDS+=($!)
  ss-local -s 127.0.0.1 -p "$SSP" -b 127.0.0.1 -l "$SL" -k bench-pw -m "$method" >/dev/null 2>&1 &
  SLP=$!
  PIDS+=("$SLP")
  wait_ports "$QSS" "$QMIX" "$QMIX2" "$SSP" "$SL" || exit 1
  download_secs "$QMIX" >/dev/null; download_secs "$QMIX2" >/dev/null; download_secs "$SL" >/dev/null  # warm-up
  # The two clients of ss-server take turns, so that a change of load hits both.
  q2="1e9 0"; sl="1e9 0"; qq="1e9 0"
  for _ in 1 2 3; do
    q2=$(faster "$q2" "$(once "$QCLI2" "$QMIX2")")
    sl=$(faster "$sl" "$(once "$SLP" "$SL")")
    qq=$(faster "$qq" "$(once "$QCLI" "$QMIX")")
  done
  read -r tq _ <<<"$qq"
  read -r tl cl <<<"$sl"
  read -r tq2 cq2 <<<"$q2"
  iq=0; il=0
  if [ "$method" = aes-128-gcm ]; then
    iq=$(idle "$QCLI2" "$QMIX2"); il=$(idle "$SLP" "$SL")
    echo "resident memory per idle connection, towards ss-server: quor client $iq KiB, ss-local $il KiB"
    idle_ratio=$(python3 -c "print('%.2f' % ($iq / $il if $il else 0))")
  fi
  line=$(python3 - "$method" "$tq" "$tl" "$cl" "$tq2" "$cq2" <<'PY'
import sys
m, tq, tl, cl, tq2, cq2 = sys.argv[1], *map(float, sys.argv[2:])
print("%s: towards ss-server: quor client %.0f MiB/s %.2f CPU s/GiB, ss-local %.0f MiB/s %.2f CPU s/GiB; "
      "quor client to quor's ss-listen %.0f MiB/s" % (m, 1024 / tq2, cq2, 1024 / tl, cl, 1024 / tq))
print("%s ratios (both clients towards ss-server): throughput quor/ss-local %.2f, client CPU per GiB ss-local/quor %.2f"
      % (m, tl / tq2, cl / max(cq2, 1e-9)))
PY
)
  echo "$line" | head -1
  out="$out$(echo "$line" | tail -1)
"
done
print_load
printf '%s' "$out"
[ -n "$idle_ratio" ] && echo "aes-128-gcm ratio: resident memory per idle connection quor/ss-local $idle_ratio"
