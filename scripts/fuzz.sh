#!/usr/bin/env bash
# Runs every fuzz target from its seed corpus for a while.
#   scripts/fuzz.sh [SECONDS [BUILD_DIR]]
# SECONDS (default 60) is the budget for all targets together, shared
# equally; BUILD_DIR (default build-san, else build) holds build/fuzz/*_fuzz.
# Inputs that crash are left as crash-<target>-<pid> in the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
total="${1:-60}"
build="${2:-}"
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
failed=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$root/tests/fuzz/corpus/${name%_fuzz}"
  if ! "$t" -seconds="$each" "$corpus"; then
    echo "fuzz: $name FAILED" >&2
    failed=1
  fi
done
exit $failed
