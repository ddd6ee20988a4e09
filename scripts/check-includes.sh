#!/usr/bin/env bash
# Fails when a file under src/ includes a room above its own. Rooms are the
# folders of src/, from the bottom up; a file may include its own room and
# those before it. A new folder of src/ has to be placed here first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rooms=(
  qutls
  core
  config
  transport
  rules
  dns
  netstack
  outbound
  proxy
  tunnel
  quicproxy
  mitm
  dispatch
  script
  subscription
  diag
  inbound
  control
  app
)
cd "$root"
printf '%s\n' "${rooms[@]}" |
  awk -v srcdirs="$(cd src && ls -d */ | tr -d / | tr '\n' ' ')" '
    # The room of a path: the longest listed folder or file stem.
    function room(path,   best, r) {
      best = ""
      for (r in rank)
        if ((index(path, r "/") == 1 || index(path, r ".") == 1) && length(r) > length(best)) best = r
      return best
    }
    NR == FNR { rank[$0] = NR; next }
    !started {
      started = 1
      n = split(srcdirs, d, " ")
      for (i = 1; i <= n; i++) top[d[i]] = 1
      for (i = 1; i <= n; i++)
        if (!(d[i] in rank)) { print "check-includes: src/" d[i] "/ is in no floor"; bad = 1 }
    }
    match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
      inc = $0
      sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      split(inc, p, "/")
      if (!(p[1] in top)) next
      file = FILENAME; sub(/^src\//, "", file)
      from = room(file); to = room(inc)
      if (to == "" || from == "") next
      if (rank[to] > rank[from]) {
        print "src/" file ":" FNR ": " from " includes " inc " from the higher room " to
        bad = 1
      }
    }
    END { exit bad }
  ' - $(find src -name '*.h' -o -name '*.cc' | sort) ||
  { echo "check-includes: an include points up (order of rooms in scripts/check-includes.sh)"; exit 1; }
