#!/usr/bin/env bash
# Fetches, verifies, patches and builds the source-built dependencies into a
# cache outside the checkout, keyed by version and by the hash of the glue and
# patches in third_party/<dep>/. Writes the prefixes to $1 (a CMake file).
set -euo pipefail
# Each build step runs in a command substitution: without this bash clears
# -e there, and a failed build would be marked done.
shopt -s inherit_errexit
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

# A prefix counts as built only with its .done mark and every file the build
# links; a prefix left half-built by an older run is built again.
built() { # prefix file...
  local pre="$1" f; shift
  [ -f "$pre/.done" ] || return 1
  for f in "$@"; do [ -f "$pre/$f" ] || return 1; done
}
finish() { # work-folder prefix file...: marks the prefix done or fails
  local w="$1" pre="$2" f; shift 2
  for f in "$@"; do
    [ -f "$pre/$f" ] || { echo "build-deps: $pre/$f was not built" >&2; exit 1; }
  done
  rm -rf "$w"; touch "$pre/.done"
}

build_boringssl() {
  local pre; pre="$(prefix_of boringssl)"
  local libs=(lib/libssl.a lib/libcrypto.a include/openssl/ssl.h)
  if ! built "$pre" "${libs[@]}"; then
    local w="$pre.work"; rm -rf "$pre"; unpack boringssl "$w/src"
    cmake -S "$root/third_party/boringssl" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBSSL_SRC="$w/src" -DCMAKE_INSTALL_PREFIX="$pre" >/dev/null
    cmake --build "$w/build" -j "$jobs" >/dev/null
    cmake --install "$w/build" >/dev/null
    finish "$w" "$pre" "${libs[@]}"
  fi
  echo "$pre"
}

build_ngtcp2() { # depends on the BoringSSL prefix
  local bssl="$1" pre; pre="$(prefix_of ngtcp2 "-$(basename "$bssl" | sed 's/.*-//')")"
  local libs=(lib/libngtcp2.a lib/libngtcp2_crypto_boringssl.a include/ngtcp2/ngtcp2.h)
  if ! built "$pre" "${libs[@]}"; then
    local w="$pre.work"; rm -rf "$pre"; unpack ngtcp2 "$w/src"
    # Only the two libraries: with libev and nghttp3 installed (the test
    # packages bring them) ngtcp2 would also build its examples, which do not
    # compile against this BoringSSL; its tests are not wanted either.
    cmake -S "$w/src" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$pre" \
      -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_TESTING=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
      -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_BORINGSSL=ON \
      -DBORINGSSL_INCLUDE_DIR="$bssl/include" \
      -DBORINGSSL_LIBRARIES="$bssl/lib/libssl.a;$bssl/lib/libcrypto.a;-lpthread" \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
    cmake --build "$w/build" -j "$jobs" --target ngtcp2_static ngtcp2_crypto_boringssl_static >/dev/null
    cmake --install "$w/build" >/dev/null
    finish "$w" "$pre" "${libs[@]}"
  fi
  echo "$pre"
}

build_quickjs() {
  local pre; pre="$(prefix_of quickjs)"
  local libs=(lib/libquickjs.a)
  if ! built "$pre" "${libs[@]}"; then
    local w="$pre.work"; rm -rf "$pre"; unpack quickjs "$w/src"
    cmake -S "$root/third_party/quickjs" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQJS_SRC="$w/src" -DCMAKE_INSTALL_PREFIX="$pre" >/dev/null
    cmake --build "$w/build" -j "$jobs" >/dev/null
    cmake --install "$w/build" >/dev/null
    finish "$w" "$pre" "${libs[@]}"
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
