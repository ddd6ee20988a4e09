#!/usr/bin/env bash
# Several quor builds side by side over VLESS to Debian's v2ray: a 1 GiB
# download through each build's VLESS+TLS and VLESS+WS+TLS outbound, and
# through v2ray's own client (GOMAXPROCS=1), one after another in every
# round, the order turning each round, so a load that comes and goes on a
# shared machine hits every build alike. Per download: MiB/s, the client's
# CPU seconds per GiB, the v2ray server's CPU seconds per GiB and the TCP
# segments of the whole path. Runs in a network namespace of its own where
# it may (root), so the segment count is this benchmark's alone. Prints
# each download, then per build the medians and the median of its ratios
# to the first build within a round.
# Usage: bench/vless_ab_bench.sh ROUNDS QUOR_CLI... (BENCH_CORES="A B C"
# picks the cores, MODES="tls ws" the transports)
set -u
if [ -z "${VLESS_AB_NS:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare -n env VLESS_AB_NS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
[ $# -ge 2 ] || { echo "usage: $0 ROUNDS QUOR_CLI..."; exit 2; }
ROUNDS=$1
shift
BINS=("$@")
CLI=${BINS[0]}
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need v2ray nginx curl openssl python3
tls_certs
VLT=$(freeport); VLW=$(freeport); V2S=$(freeport); V2W=$(freeport)
pin_cores
www $((1024 * 1024 * 1024))
web_up 256 "" taskset -c "$CSRV"

v2ray_vless_up

# Two quor per build: one for each transport.
PT=(); PTP=(); PW=(); PWP=()
for b in "${BINS[@]}"; do
  # shellcheck disable=SC2034  # quor_socks runs $CLI
  CLI=$b
  p=$(freeport)
  quor_socks "$p" "p = vless, 127.0.0.1, $VLT, uuid=$UUID, sni=proxy.test"
  PT+=("$p"); PTP+=("$QPID")
  p=$(freeport)
  quor_socks "$p" "p = vless, 127.0.0.1, $VLW, uuid=$UUID, sni=proxy.test, network=ws, ws-path=/vl"
  PW+=("$p"); PWP+=("$QPID")
done
wait_ports "$VLT" "$VLW" "$V2S" "$V2W" "${PT[@]}" "${PW[@]}" ||
  { for f in "$T"/*.log "$T"/quor-*/quor.out; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }

URL="http://127.0.0.1:$WEB/big.bin"
# one PORT PID: "bytes/s client-cpu-s segments server-cpu-s" of one download.
one() {
  local out s0 segs=-
  [ -n "${VLESS_AB_NS:-}" ] && nstat -n >/dev/null 2>&1
  s0=$(cpu_ticks "$SPID")
  out=$(curl_cpu "$2" --socks5-hostname "127.0.0.1:$1" "$URL")
  [ -n "${VLESS_AB_NS:-}" ] && segs=$(nstat -z 2>/dev/null | awk '$1 == "TcpInSegs" {print $2}')
  echo "$out ${segs:--} $(python3 -c "print(($(cpu_ticks "$SPID") - $s0) / $HZ)")"
}
N=${#BINS[@]}
OUT="$T/rounds.txt"
for m in ${MODES:-tls ws}; do
  if [ "$m" = tls ]; then P=("${PT[@]}"); PP=("${PTP[@]}"); pv=$V2S; ppv=$V2PID
  else P=("${PW[@]}"); PP=("${PWP[@]}"); pv=$V2W; ppv=$V2WPID; fi
  for i in $(seq 0 $((N - 1))); do one "${P[$i]}" "${PP[$i]}" >/dev/null; done  # warm-up
  one "$pv" "$ppv" >/dev/null
  for r in $(seq "$ROUNDS"); do
    for k in $(seq 0 $((N - 1))); do
      i=$(((k + r) % N))
      echo "$m $r $i $(one "${P[$i]}" "${PP[$i]}")" | tee -a "$OUT"
    done
    echo "$m $r v2ray $(one "$pv" "$ppv")" | tee -a "$OUT"
  done
done
print_load
python3 - "$OUT" "${BINS[@]}" <<'PY'
import collections, statistics as st, sys
rows = [l.split() for l in open(sys.argv[1])]
names = sys.argv[2:] + ["v2ray"]
by = collections.defaultdict(dict)  # (mode, round) -> who -> (MiB/s, cpu/GiB, segs, srv/GiB)
for m, r, who, speed, cpu, segs, srv in rows:
    key = names[int(who)] if who != "v2ray" else who
    by[(m, r)][key] = (float(speed) / 1048576, float(cpu), segs, float(srv))
for m in sorted({k[0] for k in by}):
    rounds = [v for k, v in by.items() if k[0] == m]
    print("%s:" % m)
    for n in names:
        got = [x[n] for x in rounds if n in x]
        if not got:
            continue
        segs = [int(g[2]) for g in got if g[2] != "-"]
        line = "  %-40s %4.0f MiB/s  %.2f CPU s/GiB  server %.2f CPU s/GiB" % (
            n[-40:], st.median(g[0] for g in got), st.median(g[1] for g in got), st.median(g[3] for g in got))
        if segs:
            line += "  %d segments/GiB" % st.median(segs)
        base = [(x[n], x[names[0]]) for x in rounds if n in x and names[0] in x]
        if n != names[0] and base:
            line += "  vs first: speed %.3f CPU %.3f" % (
                st.median(a[0] / b[0] for a, b in base), st.median(a[1] / b[1] for a, b in base))
        print(line)
PY
