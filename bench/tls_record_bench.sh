#!/usr/bin/env bash
# TLS record cost, in process (bench/tls_bench records): a TlsStream decrypts
# a download its server sent in records of 2, 8 and 16 KiB, read as the relay
# reads (64 KiB at a time until nothing is left). Instructions per MiB of
# plaintext under callgrind, which counts the same whatever the machine's
# load (only the reads are collected, without the copy the memory socket
# stands in for; memcpy kept off `rep movsb`, which callgrind counts per
# byte), then MiB/s of the reads, best of three. The ratio last: what a MiB
# costs in 2 KiB records over what it costs in 16 KiB records.
# Usage: bench/tls_record_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
# shellcheck source=bench/program.sh
source "$(dirname "$0")/program.sh"
bench_program "$BUILD" tls_bench
BENCH="$BUILD/bench/tls_bench"
SIZES="2048 8192 16384"
declare -A IR SPEED
if command -v valgrind >/dev/null; then
  MIB=32
  for r in $SIZES; do
    IR[$r]=$(GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=4294967295 valgrind --tool=callgrind \
      --callgrind-out-file=/dev/null --toggle-collect='*clientDrain*' --toggle-collect='*benchInnerCopy*' \
      "$BENCH" records "$r" $MIB 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    IR[$r]=$(( ${IR[$r]:-0} / MIB ))
  done
else
  echo "valgrind missing: no instruction counts (apt-get install valgrind)"
fi
for r in $SIZES; do
  best=0
  for _ in 1 2 3; do best=$(python3 -c "print(max($best, $("$BENCH" records "$r" 512)))"); done
  SPEED[$r]=$best
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $SIZES; do
  printf '%5d-byte records: %10s instructions/MiB  %8.1f MiB/s\n' "$r" "${IR[$r]:--}" "${SPEED[$r]}"
done
if [ -n "${IR[2048]:-}" ] && [ "${IR[16384]:-0}" -gt 0 ]; then
  python3 -c "print('ratio 2 KiB / 16 KiB records: instructions per MiB %.3f, MiB/s %.3f' % (${IR[2048]} / ${IR[16384]}, ${SPEED[2048]} / ${SPEED[16384]}))"
else
  python3 -c "print('ratio 2 KiB / 16 KiB records: MiB/s %.3f' % (${SPEED[2048]} / ${SPEED[16384]}))"
fi
