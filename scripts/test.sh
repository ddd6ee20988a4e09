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
# A test that fails once on timing under load gets one rerun.
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
