#!/usr/bin/env bash
# Builds the test peers into a cache outside the checkout and writes their
# paths, one KEY=VALUE a line, to $1 (default <build>/test-peers.env):
#   OPENSSL35           `openssl` 3.5 from the pinned orig tarball (scripts/peers.conf)
#   BSSL                BoringSSL's `bssl`, built with the patched dependency
#   NOBLE_POST_QUANTUM  @noble/post-quantum from npm, for known-answer checks
#   NGTCP2_SERVER       ngtcp2's example HTTP/3 server (bsslserver) and
#   NGTCP2_CLIENT       client (bsslclient) from the pinned ngtcp2 tarball,
#                       built against the patched BoringSSL
# None of them is ever linked into quor.
set -euo pipefail
# Steps run in command substitutions, where bash would otherwise clear -e.
shopt -s inherit_errexit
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

# The peers' speed does not matter to the tests, their build time does: -O1.
PEER_OPT=-O1

build_openssl() { # -> path of the openssl binary
  local pre="$QUOR_CACHE/peers/openssl-$(field openssl 3)$PEER_OPT"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work" tb
    tb="$(fetch openssl)"
    rm -rf "$w" "$pre" && mkdir -p "$w" "$pre/bin"
    tar -xf "$tb" -C "$w" --strip-components=1
    # Only the command-line tool: static, no docs, no tests, no loadable
    # modules; -trace needs ssl-trace.
    if ! (cd "$w" && ./Configure linux-x86_64 --prefix="$pre" --openssldir="$pre/ssl" \
          no-shared no-tests no-docs no-module no-legacy no-engine no-dso enable-ssl-trace "$PEER_OPT" &&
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

build_ngtcp2_examples() { # BoringSSL prefix -> folder holding bsslserver and bsslclient
  local bssl="$1" pre
  pre="$QUOR_CACHE/peers/ngtcp2-examples-$(field ngtcp2 3)-$(glue_hash ngtcp2)-$(basename "$bssl" | sed 's/.*-//')$PEER_OPT"
  if [ ! -f "$pre/.done" ]; then
    local w="$pre.work"
    rm -rf "$pre" && mkdir -p "$pre/bin"
    unpack ngtcp2 "$w/src"
    # The examples name the key-share group with calls newer than our
    # BoringSSL; the older names give the same answer.
    sed -i 's/SSL_get_group_name(SSL_get_group_id(ssl_))/SSL_get_curve_name(SSL_get_curve_id(ssl_))/' \
      "$w/src/examples/tls_session_base_quictls.cc"
    if ! (cmake -S "$w/src" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_C_FLAGS_RELEASE="$PEER_OPT -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$PEER_OPT -DNDEBUG" \
          -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
          -DENABLE_WOLFSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_BORINGSSL=ON -DENABLE_JEMALLOC=OFF \
          -DBORINGSSL_INCLUDE_DIR="$bssl/include" \
          -DBORINGSSL_LIBRARIES="$bssl/lib/libssl.a;$bssl/lib/libcrypto.a;-lpthread" \
          -DCMAKE_EXE_LINKER_FLAGS="-L$w/build/lib" &&
        # The examples link "-lngtcp2": the static library, built first.
        cmake --build "$w/build" -j "$jobs" --target ngtcp2_static &&
        cmake --build "$w/build" -j "$jobs" --target bsslserver bsslclient) > "$w.log" 2>&1; then
      tail -20 "$w.log" >&2
      echo "build-peers: building ngtcp2's example programs failed (log: $w.log)" >&2
      exit 1
    fi
    cp "$w/build/examples/bsslserver" "$w/build/examples/bsslclient" "$pre/bin/"
    rm -rf "$w" "$w.log"; touch "$pre/.done"
  fi
  echo "$pre/bin"
}

# bssl is built beside the patched libraries (scripts/build-deps.sh).
[ -f "$build/deps.cmake" ] || bash "$here/build-deps.sh" "$build/deps.cmake"
bssl_root="$(sed -n 's/^set(QUOR_BORINGSSL_ROOT "\(.*\)")$/\1/p' "$build/deps.cmake")"
[ -x "$bssl_root/bin/bssl" ] || { echo "build-peers: $bssl_root/bin/bssl missing" >&2; exit 1; }

t0=$(date +%s)
ossl="$(build_openssl)"
noble="$(install_noble)"
ngex="$(build_ngtcp2_examples "$bssl_root")"
mkdir -p "$(dirname "$out")"
cat > "$out.tmp" <<ENV
OPENSSL35=$ossl
BSSL=$bssl_root/bin/bssl
NOBLE_POST_QUANTUM=$noble
NGTCP2_SERVER=$ngex/bsslserver
NGTCP2_CLIENT=$ngex/bsslclient
ENV
mv "$out.tmp" "$out"
echo "build-peers: test peers ready in $(( $(date +%s) - t0 )) s"
