#!/usr/bin/env bash
# Sets up everything and runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${QUOR_BUILD_DIR:-$root/build}"
bash "$here/setup.sh" --test
bash "$here/build-peers.sh" "$build/test-peers.env"
cd "$build"
ctest --output-on-failure -j "${QUOR_JOBS:-$(nproc)}" --timeout 600
