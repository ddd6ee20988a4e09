#!/usr/bin/env bash
# Builds the project and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder, runs the unit tests and
# fuzz replays there (any sanitizer report fails the run), then the fuzz
# targets for about a minute. Run scripts/test.sh first: it sets up the
# machine and runs the whole-process tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
san="${QUOR_SAN_BUILD_DIR:-$root/build-san}"
jobs="${QUOR_JOBS:-$(nproc)}"

# The sanitizer build reuses the dependency cache: the dependencies are not
# instrumented, the project's own code (and lwIP, compiled with it) is.
t0=$(date +%s)
bash "$here/build-deps.sh" "$san/deps.cmake"
# -O1 with line tables only: the sanitizers need no more, and the build is
# the larger part of this pass's time.
opt="-O1 -g1 -DNDEBUG"
cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" >/dev/null
cmake --build "$san" -j "$jobs"
bash "$here/build-peers.sh" "$san/test-peers.env"
echo "test: sanitizer build ready in $(( $(date +%s) - t0 )) s"

# Reports go to files, so a report in a process whose output or exit code a
# test does not look at (a kernel a whole-process test stops) still counts.
reports="$san/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
# The unit tests and fuzz replays run here; the whole-process tests ran above
# and a second sanitized pass of them would take CI past its time budget.
# The descriptor-exhaustion test takes from the sanitizers' own runtime the
# pipe it probes memory with, so it reports "invalid vptr" on sound code.
# A test that fails on timing under the sanitizers' slowdown gets one rerun;
# a sanitizer report still fails the run through the reports folder.
(cd "$san" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 \
  -E '^e2e\.|^TcpTest\.AcceptFailurePausesInsteadOfSpinningAndLogsOnce$') || status=1
(cd "$san" && bash "$here/fuzz.sh" "${QUOR_FUZZ_SECONDS:-60}" "$san") || status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "test: sanitizer reports:"
  for f in "$reports"/*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
exit $status
