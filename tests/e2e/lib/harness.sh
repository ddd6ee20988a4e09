# Sourced by whole-process tests: a private temporary folder and data
# directory, background peers in PIDS stopped on exit, ok/bad reporting, and
# ports (lib/ports.sh), and skip/need_tools (lib/needs.sh).
T=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
export QUOR_DATA_DIR="$T/data"
fail=0
ok() { echo "ok $1"; }
bad() { echo "FAIL $1"; fail=1; }

source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"
source "$(dirname "${BASH_SOURCE[0]}")/needs.sh"
freeport() { free_port "$@"; }
# ok_web_start: a plain HTTP server on $WEB (a free port unless set) that
# answers /ok.txt with "ok"; the test fails at once when it does not start.
ok_web_start() {
  WEB=${WEB:-$(freeport)}
  mkdir -p "$T/www"
  echo ok >"$T/www/ok.txt"
  python3 -m http.server --bind 127.0.0.1 "$WEB" --directory "$T/www" >"$T/web.log" 2>&1 &
  PIDS+=($!)
  waitport "$WEB" 30 || { echo "FAIL web server did not start"; exit 1; }
}
# waitport PORT [SECONDS]: waits up to SECONDS (5) for a TCP listener on a
# loopback port.
waitport() {
  for _ in $(seq $((${2:-5} * 20))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# socket_buffers: the most one receiving and one sending TCP socket may hold
# together at this machine's limits. A download cut mid-way still delivers
# what sat there, so a test that expects the cut must outlast it.
socket_buffers() {
  local rmax wmax
  read -r _ _ rmax </proc/sys/net/ipv4/tcp_rmem
  read -r _ _ wmax </proc/sys/net/ipv4/tcp_wmem
  echo $((rmax + wmax))
}
