#!/usr/bin/env bash
# Sets up everything and runs the whole test suite in two passes, each test
# once:
#   1. the sanitized pass (scripts/test-sanitized.sh): everything built with
#      AddressSanitizer and UndefinedBehaviorSanitizer in build-san/; every
#      unit test, every fuzz replay and the whole-process tests whose
#      quor_cli parses outside input (labelled "sanitized"), then a minute of
#      fuzzing. build-san/ is deleted afterwards; sanitizer reports stay in
#      build-san-reports/.
#   2. the normal pass: quor_cli and the test servers built in build/ as
#      released (-O2), and the other whole-process tests (labelled "normal").
#      That build runs at the lowest priority while the sanitized tests run,
#      on the processor time they leave idle.
# Either pass failing fails the run. A failing test gets one rerun; the
# closing lines give each pass's passed, failed and skipped counts, the tests
# that passed only on their rerun, and the time of each stage.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${QUOR_BUILD_DIR:-$root/build}"
san="${QUOR_SAN_BUILD_DIR:-$root/build-san}"
jobs="${QUOR_JOBS:-$(nproc)}"
QUOR_SUMMARY="$(mktemp)"
export QUOR_SUMMARY
normal_log="$(mktemp)"
normal_pid=""
cleanup() {
  [ -n "$normal_pid" ] && kill "$normal_pid" 2>/dev/null
  rm -f "$QUOR_SUMMARY" "$normal_log"
}
trap cleanup EXIT
start=$(date +%s)
stage() {
  local line="test: $1 in $(( $(date +%s) - $2 )) s"
  echo "$line"
  echo "$line" >>"$QUOR_SUMMARY"
}
disk() {
  local d="$build"
  [ -d "$d" ] || d="$(dirname "$d")"
  echo "test: disk $1:"
  df -h "$d"
}
# The whole-process tests of the normal pass need only quor_cli and the test
# servers.
# Called as `normal_build || ...`, where set -e does not apply: each step
# returns its own failure.
normal_build() {
  local t0
  t0=$(date +%s)
  bash "$here/build-deps.sh" "$build/deps.cmake" || return 1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUOR_BUILD_TYPE:-Release}" >/dev/null || return 1
  cmake --build "$build" -j "$jobs" --target quor_e2e || return 1
  stage "normal build" "$t0"
}

disk "at the start"
# Cheap, so first: an include that points up fails the run before any build.
bash "$here/check-includes.sh"
bash "$here/install-packages.sh" --test
status=0
# QUOR_SANITIZED=0 leaves the sanitized pass out (a machine too small for it).
if [ "${QUOR_SANITIZED:-1}" != 0 ]; then
  if QUOR_SAN_BUILD_DIR="$san" bash "$here/test-sanitized.sh" build; then
    disk "with the sanitized build"
    (renice -n 19 -p "$BASHPID" >/dev/null; normal_build) >"$normal_log" 2>&1 &
    normal_pid=$!
    QUOR_SAN_CLEAN=1 QUOR_SAN_BUILD_DIR="$san" bash "$here/test-sanitized.sh" run ||
      { status=1; echo "test: the sanitized pass FAILED"; }
  else
    status=1
    echo "test: the sanitized build FAILED" | tee -a "$QUOR_SUMMARY"
    rm -rf "$san"
  fi
else
  echo "test: sanitized pass left out (QUOR_SANITIZED=0)" | tee -a "$QUOR_SUMMARY"
fi

t0=$(date +%s)
built=0
if [ -n "$normal_pid" ]; then
  wait "$normal_pid" || built=$?
  normal_pid=""
  cat "$normal_log"
else
  normal_build || built=$?
fi
if [ "$built" = 0 ]; then
  stage "normal build, the part after the sanitized pass," "$t0"
  t0=$(date +%s)
  # Whole-process tests wait on their peers much of the time: two per core.
  bash "$here/ctest-pass.sh" normal "$build" -j "$((2 * jobs))" --timeout 600 -L '^normal$' ||
    { status=1; echo "test: the normal pass FAILED"; }
  stage "normal suite" "$t0"
else
  status=1
  echo "test: the normal build FAILED" | tee -a "$QUOR_SUMMARY"
fi
disk "at the end"
echo "test: summary"
cat "$QUOR_SUMMARY"
echo "test: $([ $status = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s"
exit $status
