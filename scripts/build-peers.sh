#!/usr/bin/env bash
# Builds the test peers into a cache outside the checkout and writes their
# paths, one KEY=VALUE a line, to $1 (default <build>/test-peers.env):
#   OPENSSL35           `openssl` 3.5 from the pinned orig tarball (scripts/peers.conf)
#   BSSL                BoringSSL's `bssl`, built with the patched dependency
#   NOBLE_POST_QUANTUM  @noble/post-quantum from npm, for known-answer checks
# None of them is ever linked into quor.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
. "$here/deps-lib.sh"
build="${QUOR_BUILD_DIR:-$root/build}"
out="${1:-$build/test-peers.env}"
jobs="${QUOR_JOBS:-$(nproc)}"
NOBLE_PQ_VER=0.7.1
mkdir -p "$QUOR_CACHE/dl" "$QUOR_CACHE/peers" "$QUOR_CACHE/npm"
exec 9>"$QUOR_CACHE/peers/.lock"
flock 9

build_openssl() { # -> path of the openssl binary
  local pre="$QUOR_CACHE/peers/openssl-$(field openssl 3)"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work" tb
    tb="$(fetch openssl)"
    rm -rf "$w" "$pre" && mkdir -p "$w" "$pre/bin"
    tar -xf "$tb" -C "$w" --strip-components=1
    # Only the command-line tool: static, no docs, no tests, no loadable
    # modules; -trace needs ssl-trace.
    if ! (cd "$w" && ./Configure linux-x86_64 --prefix="$pre" --openssldir="$pre/ssl" \
          no-shared no-tests no-docs no-module no-legacy no-engine no-dso enable-ssl-trace &&
        make -j "$jobs" build_generated && make -j "$jobs" apps/openssl) > "$w.log" 2>&1; then
      tail -20 "$w.log" >&2
      echo "build-peers: building OpenSSL $(field openssl 3) failed (log: $w.log)" >&2
      exit 1
    fi
    cp "$w/apps/openssl" "$pre/bin/openssl"
    rm -rf "$w" "$w.log"; touch "$pre/.done"
  fi
  echo "$pre/bin/openssl"
}

install_noble() { # -> folder of the @noble/post-quantum module
  local dir="$QUOR_CACHE/npm/post-quantum-$NOBLE_PQ_VER"
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --silent "@noble/post-quantum@$NOBLE_PQ_VER" >/dev/null
    touch "$dir/.done"
  fi
  echo "$dir/node_modules/@noble/post-quantum"
}

# bssl is built beside the patched libraries (scripts/build-deps.sh).
[ -f "$build/deps.cmake" ] || bash "$here/build-deps.sh" "$build/deps.cmake"
bssl_root="$(sed -n 's/^set(QUOR_BORINGSSL_ROOT "\(.*\)")$/\1/p' "$build/deps.cmake")"
[ -x "$bssl_root/bin/bssl" ] || { echo "build-peers: $bssl_root/bin/bssl missing" >&2; exit 1; }

t0=$(date +%s)
ossl="$(build_openssl)"
noble="$(install_noble)"
mkdir -p "$(dirname "$out")"
cat > "$out.tmp" <<ENV
OPENSSL35=$ossl
BSSL=$bssl_root/bin/bssl
NOBLE_POST_QUANTUM=$noble
ENV
mv "$out.tmp" "$out"
echo "build-peers: test peers ready in $(( $(date +%s) - t0 )) s"
