#!/usr/bin/env bash
# Sets up everything and runs the whole test suite in build/.
# scripts/test-sanitized.sh runs it again under the sanitizers and fuzzes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${QUOR_BUILD_DIR:-$root/build}"
jobs="${QUOR_JOBS:-$(nproc)}"
bash "$here/setup.sh" --test
bash "$here/build-peers.sh" "$build/test-peers.env"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
