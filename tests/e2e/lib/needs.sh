# Sourced by whole-process tests (harness.sh does it): what a test needs
# before it starts. A skip exits 77, which ctest counts as skipped, never as
# passed. Under CI a program that scripts/install-packages.sh --test installs
# must be there: its absence fails the test instead of skipping it.
skip() {
  echo "SKIP: $*"
  exit 77
}
# need_tools PROGRAM...: each on PATH, or the test skips (fails under CI).
need_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || missing "$t"
  done
}
# missing WHAT: a peer the test command installs is not there.
missing() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL $* missing (scripts/install-packages.sh --test installs it)"
    exit 1
  fi
  skip "$* missing"
}
