#!/usr/bin/env bash
# scripts/build-deps.sh fails when a build step fails, and does not take a
# prefix marked done whose libraries are missing for a built one: a failure
# that left a half-built prefix would otherwise be linked by every later run.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
deps="$(dirname "$CLI")/deps.cmake"
[ -f "$deps" ] || skip "no $deps"
prefix() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$deps"; }
bssl="$(prefix QUOR_BORINGSSL_ROOT)"
qjs="$(prefix QUOR_QUICKJS_ROOT)"
ng="$(prefix QUOR_NGTCP2_ROOT)"
real="$(dirname "$(dirname "$ng")")"

# A cache that holds the real BoringSSL and QuickJS and the tarballs, and an
# ngtcp2 prefix marked done without its libraries.
cache="$T/cache"
mkdir -p "$cache/deps"
ln -s "$real/dl" "$cache/dl"
ln -s "$bssl" "$cache/deps/$(basename "$bssl")"
ln -s "$qjs" "$cache/deps/$(basename "$qjs")"
mkdir -p "$cache/deps/$(basename "$ng")/include"
touch "$cache/deps/$(basename "$ng")/.done"
# A cmake whose builds fail.
mkdir -p "$T/bin"
cat >"$T/bin/cmake" <<'SH'
#!/bin/sh
case "$*" in *--build*) echo "cmake: build failed on purpose" >&2; exit 1 ;; esac
exec /usr/bin/cmake "$@"
SH
chmod +x "$T/bin/cmake"

PATH="$T/bin:$PATH" QUOR_CACHE="$cache" QUOR_JOBS=2 \
  bash "$root/scripts/build-deps.sh" "$T/out.cmake" >"$T/log" 2>&1
rc=$?
if [ "$rc" != 0 ]; then ok "a failed build fails build-deps (exit $rc)"; else bad "build-deps exited 0 after a failed build"; cat "$T/log"; fi
if grep -q "build failed on purpose" "$T/log"; then ok "the half-built ngtcp2 prefix was built again"; else bad "the prefix marked done without its libraries was taken"; fi
if [ ! -e "$cache/deps/$(basename "$ng")/.done" ]; then ok "no done mark after the failure"; else bad "the failed prefix is marked done"; fi
[ ! -e "$T/out.cmake" ] && ok "no prefixes written" || bad "prefixes written after the failure"

# The real cache passes as it is.
QUOR_CACHE="$real" bash "$root/scripts/build-deps.sh" "$T/real.cmake" >"$T/log2" 2>&1 &&
  cmp -s "$T/real.cmake" "$deps" && ok "the built cache is taken as it is" || { bad "the built cache was not taken"; cat "$T/log2"; }
exit $fail
