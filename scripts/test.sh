#!/usr/bin/env bash
# Sets up everything and runs the whole test suite twice: first in a build
# folder compiled with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/test-sanitized.sh, which also fuzzes for a minute), deleted when
# done so that both builds never take the disk at once, then in build/.
# Either pass failing fails the run; sanitizer reports stay in
# build-san-reports/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${QUOR_BUILD_DIR:-$root/build}"
jobs="${QUOR_JOBS:-$(nproc)}"
disk() {
  local d="$build"
  [ -d "$d" ] || d="$(dirname "$d")"
  echo "test: disk $1:"
  df -h "$d"
}
disk "at the start"
# Cheap, so first: an include that points up fails the run before any build.
bash "$here/check-includes.sh"
status=0
# QUOR_SANITIZED=0 leaves the sanitized pass out (a machine too small for it).
if [ "${QUOR_SANITIZED:-1}" != 0 ]; then
  QUOR_SAN_CLEAN=1 bash "$here/test-sanitized.sh" || { status=1; echo "test: the sanitized pass FAILED"; }
fi
t0=$(date +%s)
bash "$here/setup.sh" --test
bash "$here/build-peers.sh" "$build/test-peers.env"
echo "test: normal build ready in $(( $(date +%s) - t0 )) s, $(du -sh "$build" | cut -f1)"
t0=$(date +%s)
# A test that fails on timing under load gets two reruns.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:3) ||
  { status=1; echo "test: the normal pass FAILED"; }
echo "test: normal suite in $(( $(date +%s) - t0 )) s"
disk "at the end"
exit $status
