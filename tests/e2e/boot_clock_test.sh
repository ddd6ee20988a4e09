#!/usr/bin/env bash
# quor started with the machine: its clocks read about 0 s. In a time
# namespace whose monotonic and boot-time clocks start near 0, the smart-group
# statistics and selector unit suites run, and so does groups_smart_test.sh
# (restored member profiles: a success saved 20 minutes ago is stale, a
# penalised member is re-probed, a fresh one is left alone). CI machines are
# often booted just before they run, so this must hold at any uptime.
# ctest-label: sanitized
source "$(dirname "$0")/lib/netns_lock.sh"
set -u
CLI="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/harness.sh"
source "$HERE/lib/boot_clock.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
need_tools unshare python3

clock=$(just_booted python3 -c 'import time; print(int(time.monotonic()), int(time.clock_gettime(time.CLOCK_BOOTTIME)))')
read -r mono boot <<<"$clock"
if [ -z "$clock" ] || [ "$mono" -ge "$BOOT_NEAR" ] || [ "$boot" -ge "$BOOT_NEAR" ]; then
  [ -n "${CI:-}" ] || skip "no time namespaces here (clocks read '$clock')"
  bad "a time namespace near 0 s: clocks read '$clock'"
  exit 1
fi
ok "a time namespace whose clocks read $mono s and $boot s"

UNIT="$(dirname "$CLI")/quor_outbound_tests"
if [ -x "$UNIT" ]; then
  if just_booted "$UNIT" --gtest_filter='Smart*:Selector*' >"$T/unit.out" 2>&1; then
    ok "smart and selector unit suites just after boot ($(grep -c '^\[       OK \]' "$T/unit.out") tests)"
  else
    bad "unit suites just after boot"; grep -E "Failure|FAILED|Expected|actual" "$T/unit.out" | head -30
  fi
else
  missing "$UNIT (the sanitized pass builds it)"
fi

if just_booted bash "$HERE/groups_smart_test.sh" "$CLI" >"$T/smart.out" 2>&1; then
  ok "groups_smart_test.sh just after boot"
else
  bad "groups_smart_test.sh just after boot"; cat "$T/smart.out"
fi
exit $fail
