#!/usr/bin/env bash
# Fetches, verifies, patches and builds the source-built dependencies into a
# cache outside the checkout, keyed by version and by the hash of the glue and
# patches in third_party/<dep>/. Writes the prefixes to $1 (a CMake file).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
. "$here/deps-lib.sh"
out="${1:?usage: build-deps.sh OUT.cmake}"
jobs="${QUOR_JOBS:-$(nproc)}"
mkdir -p "$QUOR_CACHE/dl" "$QUOR_CACHE/deps"
# Several checkouts share the cache: one builder at a time.
exec 9>"$QUOR_CACHE/deps/.lock"
flock 9

prefix_of() { echo "$QUOR_CACHE/deps/$1-$(field "$1" 3)-$(glue_hash "$1")${2:-}"; }

build_boringssl() {
  local pre; pre="$(prefix_of boringssl)"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work"; unpack boringssl "$w/src"
    cmake -S "$root/third_party/boringssl" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBSSL_SRC="$w/src" -DCMAKE_INSTALL_PREFIX="$pre" >/dev/null
    cmake --build "$w/build" -j "$jobs" >/dev/null
    cmake --install "$w/build" >/dev/null
    rm -rf "$w"; touch "$pre/.done"
  fi
  echo "$pre"
}

build_ngtcp2() { # depends on the BoringSSL prefix
  local bssl="$1" pre; pre="$(prefix_of ngtcp2 "-$(basename "$bssl" | sed 's/.*-//')")"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work"; unpack ngtcp2 "$w/src"
    cmake -S "$w/src" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$pre" \
      -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
      -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_BORINGSSL=ON \
      -DBORINGSSL_INCLUDE_DIR="$bssl/include" \
      -DBORINGSSL_LIBRARIES="$bssl/lib/libssl.a;$bssl/lib/libcrypto.a;-lpthread" \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
    cmake --build "$w/build" -j "$jobs" >/dev/null
    cmake --install "$w/build" >/dev/null
    rm -rf "$w"; touch "$pre/.done"
  fi
  echo "$pre"
}

build_quickjs() {
  local pre; pre="$(prefix_of quickjs)"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work"; unpack quickjs "$w/src"
    cmake -S "$root/third_party/quickjs" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQJS_SRC="$w/src" -DCMAKE_INSTALL_PREFIX="$pre" >/dev/null
    cmake --build "$w/build" -j "$jobs" >/dev/null
    cmake --install "$w/build" >/dev/null
    rm -rf "$w"; touch "$pre/.done"
  fi
  echo "$pre"
}

source_lwip() { # lwIP is compiled by the project itself, with its lwipopts.h
  local pre; pre="$(prefix_of lwip)"
  if [ ! -f "$pre/.done" ]; then
    unpack lwip "$pre/src"; touch "$pre/.done"
  fi
  echo "$pre/src"
}

bssl="$(build_boringssl)"
qjs="$(build_quickjs)"
ng="$(build_ngtcp2 "$bssl")"
lw="$(source_lwip)"
mkdir -p "$(dirname "$out")"
cat > "$out.tmp" <<CM
set(QUOR_BORINGSSL_ROOT "$bssl")
set(QUOR_QUICKJS_ROOT "$qjs")
set(QUOR_NGTCP2_ROOT "$ng")
set(QUOR_LWIP_SRC "$lw")
CM
# Left untouched when unchanged, so a configure step that runs this does not
# see its own output as new.
if cmp -s "$out.tmp" "$out"; then rm -f "$out.tmp"; else mv "$out.tmp" "$out"; fi
