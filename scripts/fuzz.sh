#!/usr/bin/env bash
# Runs every fuzz target from its seed corpus for a while.
#   scripts/fuzz.sh [SECONDS [BUILD_DIR]]
# SECONDS (default 60) is the budget for all targets together, shared
# equally; up to QUOR_JOBS (default: every core) targets run at once.
# BUILD_DIR (default build-san, else build) holds build/fuzz/*_fuzz.
# Inputs that crash are left as crash-<target>-<pid> in the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
total="${1:-60}"
build="${2:-}"
jobs="${QUOR_JOBS:-$(nproc)}"
if [ -z "$build" ]; then
  build="$root/build-san"
  [ -d "$build/fuzz" ] || build="$root/build"
fi
mapfile -t targets < <(ls "$build"/fuzz/*_fuzz 2>/dev/null || true)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz (build the project first)" >&2
  exit 2
fi
each=$(awk -v t="$total" -v n="${#targets[@]}" 'BEGIN { printf "%.1f", t / n }')
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=0
running=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$root/tests/fuzz/corpus/${name%_fuzz}"
  ( "$t" -seconds="$each" "$corpus" >"$logs/$name" 2>&1 || touch "$logs/$name.failed" ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  cat "$logs/$name"
  if [ -e "$logs/$name.failed" ]; then
    echo "fuzz: $name FAILED" >&2
    failed=1
  fi
done
exit $failed
