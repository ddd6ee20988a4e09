# Sourced. A private apt configuration with bookworm-backports binaries and
# deb-src lines for bookworm, bookworm-backports and trixie, so the system's
# own sources stay untouched.
QUOR_CACHE="${QUOR_CACHE:-$HOME/.cache/quor}"
QUOR_APT="$QUOR_CACHE/apt"
QUOR_MIRROR="${QUOR_MIRROR:-http://deb.debian.org/debian}"

quor_apt_opts() {
  echo "-o Dir::Etc::sourcelist=$QUOR_APT/sources.list -o Dir::Etc::sourceparts=$QUOR_APT/sources.list.d" \
       "-o Dir::State::Lists=$QUOR_APT/lists -o Dir::Cache=$QUOR_APT/cache -o Dir::Etc::preferencesparts=$QUOR_APT/preferences.d" \
       "-o APT::Sandbox::User=root"
}

quor_apt_update() {
  mkdir -p "$QUOR_APT"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d}
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$QUOR_APT/sources.list" <<SRC
deb [signed-by=$key] $QUOR_MIRROR bookworm-backports main
deb-src [signed-by=$key] $QUOR_MIRROR bookworm main
deb-src [signed-by=$key] $QUOR_MIRROR bookworm-backports main
deb-src [signed-by=$key] $QUOR_MIRROR trixie main
SRC
  # Lists younger than a day are good enough.
  if [ -z "$(find "$QUOR_APT/lists" -maxdepth 1 -name '*Sources' -mmin -1440 2>/dev/null | head -1)" ]; then
    # shellcheck disable=SC2046
    apt-get $(quor_apt_opts) -q update >/dev/null
  fi
}
