#!/usr/bin/env bash
# Many MITM downloads at once on loopback: nghttpd over TLS as an HTTP/2
# origin, curl clients through quor's HTTP listener. While 100 HTTP/2
# downloads run, each on its own client connection, a DIRECT fetch of a
# small file from nginx goes through the same listener every 0.2 s: its
# median and worst time say whether the loop is held. quor's resident
# memory is read before and at the end, per download. Then 20 HTTP/1.1
# downloads whose clients read 8 KB/s (about nothing): the memory they add.
# Prints the figures; the DIRECT fetch's worst time last.
# Usage: bench/mitm_h2_many_bench.sh [path/to/build] [downloads] [seconds]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
N="${2:-100}"
SECS="${3:-15}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
need nghttpd nginx curl python3

www $((400 * 1000 * 1000)) small.txt=ok
tls_certs bench.test
OP=$(freeport)
nghttpd -a 127.0.0.1 -d "$T/www" "$OP" "$T/tls/server.key" "$T/tls/server.pem" >"$T/nghttpd.log" 2>&1 &
PIDS+=($!)
web_up 1024
NGS=$OP
dns_up bench.test
wait_ports "$OP" || exit 1
quor_mitm
QCA="$T/quor/data/state/mitm/ca.crt"
[ -s "$QCA" ] || { tail "$T/quor/quor.out"; exit 1; }
QUOR=$QPID

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$QUOR/status"; }
# downloads COUNT SECONDS CURL_OPTIONS...: COUNT curl downloads of big.bin
# through quor in the background for SECONDS; their PIDs in DL.
downloads() {
  local n=$1 s=$2 i
  shift 2
  DL=()
  for i in $(seq "$n"); do
    curl -s "$@" --max-time "$s" -o /dev/null --proxy "http://127.0.0.1:$HTTPP" --cacert "$QCA" \
      "https://bench.test:$OP/big.bin" &
    DL+=($!)
  done
}
# direct_times SECONDS: one DIRECT fetch every 0.2 s for SECONDS, each
# fetch's total time in ms on a line of $T/direct.
direct_times() {
  : >"$T/direct"
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    curl -s -o /dev/null --max-time 30 --proxy "http://127.0.0.1:$HTTPP" -w '%{time_total}\n' \
      "http://127.0.0.1:$WEB/small.txt" >>"$T/direct"
    sleep 0.2
  done
}
summary() { # file of seconds: "median max" in ms
  python3 -c "
import statistics, sys
v = sorted(float(x) * 1000 for x in open('$1') if x.strip())
print(f'{statistics.median(v):.1f} {v[-1]:.1f}' if v else '0 0')"
}

direct_times 3
read -r idle_med idle_max < <(summary "$T/direct")
base=$(rss_kb)
downloads "$N" "$SECS" --http2
sleep 2  # the downloads are under way
direct_times $((SECS - 4))
peak=$(rss_kb)
read -r busy_med busy_max < <(summary "$T/direct")
wait "${DL[@]}" 2>/dev/null
sleep 1
after=$(rss_kb)

downloads 20 12 --http1.1 --limit-rate 8k
sleep 10
slow=$(rss_kb)
wait "${DL[@]}" 2>/dev/null

printf 'DIRECT fetch through the listener, ms (median, worst)\n'
printf '  alone                                      %8.1f %8.1f\n' "$idle_med" "$idle_max"
printf '  beside %3d MITM HTTP/2 downloads           %8.1f %8.1f\n' "$N" "$busy_med" "$busy_max"
printf 'quor resident memory, KB\n'
printf '  before                                     %8d\n' "$base"
printf '  during the downloads                       %8d (%d a download)\n' "$peak" $(((peak - base) / N))
printf '  after them                                 %8d\n' "$after"
printf '  with 20 HTTP/1.1 downloads read at 8 KB/s  %8d (%d added)\n' "$slow" $((slow - after))
print_load
printf 'worst DIRECT fetch beside the downloads, ms %.1f\n' "$busy_max"
