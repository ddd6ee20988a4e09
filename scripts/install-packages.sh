#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the test suite) needs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/apt-private.sh"

build_pkgs=(build-essential cmake ninja-build pkg-config git xz-utils ca-certificates curl lld
  libspdlog-dev libfmt-dev nlohmann-json3-dev libpcre2-dev zlib1g-dev libbrotli-dev
  libnghttp2-dev libgtest-dev libgmock-dev)
test_pkgs=(iproute2 procps psmisc dnsutils dnsmasq dnsperf nginx-light b3sum openssl
  python3 python3-cryptography shadowsocks-libev dante-server iperf3
  curl microsocks tinyproxy mmdb-bin libmaxmind-db-writer-perl iputils-ping)
NGHTTP3_VER="1.8.0-1~bpo12+1"

# More packages, one a line, in scripts/packages/build-*.txt and test-*.txt,
# so each feature names its own peers.
extra() { cat "$here"/packages/"$1"-*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' || true; }
mapfile -t more_build < <(extra build)
mapfile -t more_test < <(extra test)
mapfile -t more_bench < <(extra bench)
want=("${build_pkgs[@]}" "${more_build[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}" "${more_test[@]}") ;;
  # The benchmarks' comparison peers: the test peers and a few more.
  --bench) want+=("${test_pkgs[@]}" "${more_test[@]}" "${more_bench[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -q update >/dev/null
  apt-get -q install -y --no-install-recommends "${missing[@]}" >/dev/null
  # Services the test packages start on install must not hold ports or change
  # the resolver; tests start their own instances on free loopback ports.
  for svc in dnsmasq nginx danted tinyproxy; do
    if command -v service >/dev/null 2>&1; then service "$svc" stop >/dev/null 2>&1 || true; fi
  done
fi

if [ "${1:-}" = "--test" ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends nodejs npm >/dev/null
fi

# libnghttp3 from bookworm-backports: bookworm's 0.8 lacks the HTTP/3 datagram setting.
have="$(dpkg-query -W -f='${Version}' libnghttp3-dev 2>/dev/null || true)"
if [ "$have" != "$NGHTTP3_VER" ]; then
  quor_apt_update
  d="$(mktemp -d)"
  # shellcheck disable=SC2046
  (cd "$d" && apt-get $(quor_apt_opts) -q download "libnghttp3-dev=$NGHTTP3_VER" "libnghttp3-9=$NGHTTP3_VER" >/dev/null)
  DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends "$d"/*.deb >/dev/null
  rm -rf "$d"
fi
