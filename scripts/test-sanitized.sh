#!/usr/bin/env bash
# The sanitized pass: builds the project and its tests with AddressSanitizer
# and UndefinedBehaviorSanitizer in a second build folder and runs there every
# unit test, every fuzz replay and the whole-process tests labelled
# "sanitized" (any sanitizer report fails the pass), then the fuzz targets for
# about a minute. scripts/test.sh runs it before the normal pass, which runs
# the other whole-process tests.
#   scripts/test-sanitized.sh [build|run]   only the build, or only the rest
#   QUOR_SAN_BUILD_DIR  the build folder (default build-san)
#   QUOR_SAN_REPORTS    where sanitizer reports are kept (default
#                       <build folder>-reports, outside the build folder)
#   QUOR_SAN_CLEAN=1    delete the build folder when done (disk is tight)
#   QUOR_FUZZ_SECONDS   fuzzing budget for all targets (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
san="${QUOR_SAN_BUILD_DIR:-$root/build-san}"
reports="${QUOR_SAN_REPORTS:-$san-reports}"
jobs="${QUOR_JOBS:-$(nproc)}"
phase="${1:-all}"
case "$phase" in
  all | build | run) ;;
  *) echo "usage: test-sanitized.sh [build|run]" >&2; exit 2 ;;
esac
stage() {
  local line="test-sanitized: $1 in $(( $(date +%s) - $2 )) s"
  echo "$line"
  if [ -n "${QUOR_SUMMARY:-}" ]; then echo "$line" >>"$QUOR_SUMMARY"; fi
}

build() {
  bash "$here/install-packages.sh" --test
  # The sanitizer build reuses the dependency cache: the dependencies are not
  # instrumented, the project's own code (and lwIP, compiled with it) is.
  local t0
  t0=$(date +%s)
  bash "$here/build-deps.sh" "$san/deps.cmake"
  bash "$here/build-peers.sh" "$san/test-peers.env"
  stage "dependencies and peers" "$t0"
  # -O0 without debug information: it compiles in about 60% of the time of
  # -O1, and the suite is not bound by the processor. Reports name the
  # functions from the symbol table; QUOR_SAN_DEBUG=-g1 brings file and line
  # back (line tables add a quarter to a folder ten times the normal one).
  t0=$(date +%s)
  local opt="-O0 ${QUOR_SAN_DEBUG:--g0} -DNDEBUG"
  cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" >/dev/null
  cmake --build "$san" -j "$jobs"
  stage "sanitizer build" "$t0"
  echo "test-sanitized: build folder $(du -sh "$san" | cut -f1)"
}

run() {
  [ -f "$san/build.ninja" ] || { echo "test-sanitized: no sanitized build in $san" >&2; return 1; }
  # Reports go to files, so a report in a process whose output or exit code
  # a test does not look at (a kernel a whole-process test stops) still counts.
  rm -rf "$reports"
  mkdir -p "$reports"
  # A test that preloads a library (libfaketime) puts it before the runtime.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:verify_asan_link_order=0:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  local status=0 t0 fuzzed="no crash" line f
  t0=$(date +%s)
  # Everything but the whole-process tests of the normal pass.
  bash "$here/ctest-pass.sh" sanitized "$san" -j "$jobs" --timeout 900 -LE '^normal$' || status=1
  stage "sanitized suite" "$t0"
  t0=$(date +%s)
  (cd "$san" && bash "$here/fuzz.sh" "${QUOR_FUZZ_SECONDS:-60}" "$san") || { status=1; fuzzed="FAILED"; }
  stage "fuzzing ($(ls "$san"/fuzz/*_fuzz 2>/dev/null | wc -l) targets, $fuzzed)" "$t0"
  # Inputs that crashed a fuzz target outlive the build folder.
  for f in "$san"/crash-*; do [ -e "$f" ] && mv "$f" "$reports/"; done
  if compgen -G "$reports/*" >/dev/null; then
    echo "test-sanitized: sanitizer reports (kept in $reports):"
    for f in "$reports"/*; do
      echo "== $f"
      cat "$f"
    done
    line="test-sanitized: $(ls "$reports" | wc -l) sanitizer reports, kept in $reports"
    echo "$line"
    if [ -n "${QUOR_SUMMARY:-}" ]; then echo "$line" >>"$QUOR_SUMMARY"; fi
    status=1
  fi
  return $status
}

# Deleted when done, also when the build fails, so that the normal pass
# still finds the disk (not after the build alone: the run needs it).
if [ "${QUOR_SAN_CLEAN:-0}" = 1 ] && [ "$phase" != build ]; then trap 'rm -rf "$san"' EXIT; fi
case "$phase" in
  build) build ;;
  run) run ;;
  all)
    build
    run
    ;;
esac
