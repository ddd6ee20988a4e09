# Sourced by whole-process tests: run a program as if the machine had just
# booted. `just_booted CMD...` runs CMD in a new time namespace whose
# monotonic and boot-time clocks start near 0 (each moved back by its own
# whole seconds, so neither goes below 0), which is what quor sees when it
# starts with the machine. Needs root and a kernel with time namespaces.
# Clocks below this many seconds already count as just booted.
BOOT_NEAR=600
just_booted() {
  local mono boot
  read -r mono boot < <(python3 -c 'import time
print(int(time.clock_gettime(time.CLOCK_MONOTONIC)), int(time.clock_gettime(time.CLOCK_BOOTTIME)))')
  # Already near 0 (the whole run in such a namespace, or a machine just
  # booted): run as it is. A nested namespace's offsets count from the
  # machine's own clocks, which cannot be read from here.
  if [ "$mono" -lt "$BOOT_NEAR" ] && [ "$boot" -lt "$BOOT_NEAR" ]; then
    "$@"
    return
  fi
  unshare -T --monotonic=-"$mono" --boottime=-"$boot" "$@"
}
