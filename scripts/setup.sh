#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds quor into build/.
# With --test it also installs the test peers.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${QUOR_BUILD_DIR:-$root/build}"
bash "$here/install-packages.sh" "$@"
t0=$(date +%s)
bash "$here/build-deps.sh" "$build/deps.cmake"
echo "setup: dependencies ready in $(( $(date +%s) - t0 )) s"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUOR_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j "${QUOR_JOBS:-$(nproc)}"
