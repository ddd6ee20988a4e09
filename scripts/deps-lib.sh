# Sourced. Fetching, verifying and patching the original tarballs named in
# scripts/deps.conf (product dependencies) and scripts/peers.conf (test peers).
here="${here:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"
root="${root:-$(dirname "$here")}"
. "$here/apt-private.sh"

field() { awk -F"|" -v n="$1" -v f="$2" '$1==n {print $f}' "$here/deps.conf" "$here/peers.conf"; }
glue_hash() { (cd "$root/third_party/$1" && find . -type f | LC_ALL=C sort | xargs sha256sum) | sha256sum | cut -c1-12; }

fetch() { # name -> path of the verified tarball
  local n="$1" pool sha file
  pool="$(field "$n" 4)"; sha="$(field "$n" 5)"; file="$QUOR_CACHE/dl/$(basename "$pool")"
  if [ ! -f "$file" ] || ! echo "$sha  $file" | sha256sum -c --status; then
    rm -f "$file"
    quor_apt_update
    if ! /usr/lib/apt/apt-helper download-file "$QUOR_MIRROR/$pool" "$file" "SHA256:$sha" >/dev/null 2>&1; then
      rm -f "$file"
      echo "build-deps: cannot fetch the original tarball of Debian source package '$(field "$n" 2)' $(field "$n" 3) ($pool)" >&2
      exit 1
    fi
  fi
  echo "$sha  $file" | sha256sum -c --status || { echo "build-deps: checksum mismatch for $(field "$n" 2)" >&2; exit 1; }
  echo "$file"
}

unpack() { # name dest -> unpacked, patched source tree in dest
  local n="$1" dest="$2" tb p
  tb="$(fetch "$n")"
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xf "$tb" -C "$dest" --strip-components=1
  for p in "$root/third_party/$n/patches/"*.patch; do
    [ -f "$p" ] || continue
    patch -d "$dest" -p1 --quiet --forward < "$p" || { echo "build-deps: patch $(basename "$p") does not apply to $n" >&2; exit 1; }
  done
}

