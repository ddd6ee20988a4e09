# Sourced first by a whole-process test that creates network namespaces, veth
# pairs, routes, netfilter rules or TUN devices: the test runs again under the
# machine-wide lock /tmp/quor-netns.lock, so that two test runs on one
# machine (two checkouts, or CI beside a developer) never collide on them.
# flock holds the lock until the test ends; with -o nothing the test starts
# inherits it, so a stray child cannot keep it. A descriptor of the lock
# inherited from `flock /tmp/quor-netns.lock ctest ...` means it is held
# already. CMake gives every test that sources this file RESOURCE_LOCK netns:
# one ctest run starts one at a time.
if [ -z "${QUOR_NETNS_LOCKED:-}" ] && ! readlink /proc/$$/fd/* 2>/dev/null | grep -qx /tmp/quor-netns.lock; then
  export QUOR_NETNS_LOCKED=1
  flock -n /tmp/quor-netns.lock true 2>/dev/null ||
    echo "waiting for /tmp/quor-netns.lock (another run's namespace test holds it)"
  # The test's own time-out (QUOR_TEST_TIMEOUT seconds, from CMake) starts
  # once it holds the lock; ctest's covers the wait as well.
  exec flock -o /tmp/quor-netns.lock timeout -k 10 "${QUOR_TEST_TIMEOUT:-0}" bash "$0" "$@"
fi
