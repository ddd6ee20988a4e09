#!/usr/bin/env bash
# Builds the project and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder and runs the suite
# there (any sanitizer report fails the run), then the fuzz targets for about
# a minute. scripts/test.sh runs it before the normal pass.
#   QUOR_SAN_BUILD_DIR  the build folder (default build-san)
#   QUOR_SAN_REPORTS    where sanitizer reports are kept (default
#                       <build folder>-reports, outside the build folder)
#   QUOR_SAN_E2E        whole-process tests to run: all (the default with
#                       four cores or more), parsers (those that feed outside
#                       input to quor_cli; the default below four cores, where
#                       all would take a quarter of an hour more) or none
#   QUOR_SAN_CLEAN=1    delete the build folder when done (disk is tight)
#   QUOR_FUZZ_SECONDS   fuzzing budget for all targets (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
san="${QUOR_SAN_BUILD_DIR:-$root/build-san}"
reports="${QUOR_SAN_REPORTS:-$san-reports}"
jobs="${QUOR_JOBS:-$(nproc)}"
if [ "$jobs" -ge 4 ]; then e2e="${QUOR_SAN_E2E:-all}"; else e2e="${QUOR_SAN_E2E:-parsers}"; fi

# Also when the build fails, so that the normal pass still finds the disk.
if [ "${QUOR_SAN_CLEAN:-0}" = 1 ]; then trap 'rm -rf "$san"' EXIT; fi
stage() { echo "test-sanitized: $1 in $(( $(date +%s) - $2 )) s"; }
bash "$here/install-packages.sh" --test

# The sanitizer build reuses the dependency cache: the dependencies are not
# instrumented, the project's own code (and lwIP, compiled with it) is.
t0=$(date +%s)
bash "$here/build-deps.sh" "$san/deps.cmake"
bash "$here/build-peers.sh" "$san/test-peers.env"
stage "dependencies and peers" "$t0"
# Without debug information: reports name the functions from the symbol
# table, and line tables alone add a quarter to a folder that is already ten
# times the normal one. QUOR_SAN_DEBUG=-g1 brings file and line back.
t0=$(date +%s)
# Below four cores the build is -O0: it compiles in about 60% of the time,
# and the tests run there are not bound by the processor.
if [ "$jobs" -ge 4 ]; then level=-O1; else level=-O0; fi
opt="$level ${QUOR_SAN_DEBUG:--g0} -DNDEBUG"
cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" >/dev/null
cmake --build "$san" -j "$jobs"
stage "sanitizer build" "$t0"
echo "test-sanitized: build folder $(du -sh "$san" | cut -f1)"

# Reports go to files, so a report in a process whose output or exit code a
# test does not look at (a kernel a whole-process test stops) still counts.
rm -rf "$reports"
mkdir -p "$reports"
# A test that preloads a library (libfaketime) puts it before the runtime.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:verify_asan_link_order=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# The descriptor-exhaustion test takes from the sanitizers' own runtime the
# pipe it probes memory with, so it reports "invalid vptr" on sound code.
skip='^TcpTest\.AcceptFailurePausesInsteadOfSpinningAndLogsOnce$'
case "$e2e" in
  all) ;;
  none) skip="$skip|^e2e\\." ;;
  # Only the whole-process tests whose quor_cli parses what clients, servers,
  # profiles and subscriptions send it; the rest mostly relay bytes.
  parsers) skip="$skip|^e2e\\.(divert|groups|outbound|reload|shell_run|site|socks_flood|tun|usage|diag)" ;;
  *) echo "test-sanitized: QUOR_SAN_E2E must be all, parsers or none" >&2; exit 2 ;;
esac
status=0
# A test that fails on timing under the sanitizers' slowdown gets two reruns;
# a sanitizer report still fails the run through the reports folder.
t0=$(date +%s)
(cd "$san" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3 -E "$skip") || status=1
stage "sanitized suite" "$t0"
t0=$(date +%s)
(cd "$san" && bash "$here/fuzz.sh" "${QUOR_FUZZ_SECONDS:-60}" "$san") || status=1
stage "fuzzing" "$t0"
# Inputs that crashed a fuzz target outlive the build folder.
for f in "$san"/crash-*; do [ -e "$f" ] && mv "$f" "$reports/"; done
if compgen -G "$reports/*" >/dev/null; then
  echo "test-sanitized: sanitizer reports (kept in $reports):"
  for f in "$reports"/*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
exit $status
