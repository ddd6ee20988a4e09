# Sourced by the hostile whole-process tests after harness.sh and before
# quor starts (it sets ASAN_OPTIONS): one case at a time beside a DIRECT
# probe. Before the first case set QPID (quor's pid), MIX (a listener the
# probe fetches through) and PROBE_WEB (a plain HTTP server answering "ok");
# PROBE_NS names the network namespace quor runs in, when it runs in one,
# PROBE_HOST the web server's address when it is not 127.0.0.1, and QLOG
# quor's log when it is not $T/quor.out.
# Each case checks that quor printed its line, that the probe's fetches were
# never held, that peak memory stayed within a bound, and that quor lives.

# Under AddressSanitizer freed memory waits in a quarantine of 256 MB, which
# would count as growth; a small one still catches late uses.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
STALL_MAX=1.0   # seconds a DIRECT fetch may take while a case runs
# Sanitized code runs several times slower; a held loop still shows, as
# seconds.
SANITIZED=; grep -qa __asan_init "$CLI" && SANITIZED=1
[ -n "$SANITIZED" ] && STALL_MAX=3.0
GROWTH_MAX=150  # MB the peak resident size may rise during a case

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$QPID/status"; }
# wait_log TEXT SECONDS [FILE [FROM]]: quor's log from its line FROM on (or
# FILE) holds TEXT.
wait_log() {
  for _ in $(seq $(($2 * 10))); do
    tail -n +"${4:-1}" "${QLOG:-$T/quor.out}" | grep -qF -- "$1" && return 0
    [ -n "${3:-}" ] && grep -qF -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# DIRECT fetches through $MIX, from three threads, until $T/probe.stop
# appears. A held loop delays every thread's fetch; a thread that merely was
# not scheduled delays its own. Prints the smallest of the threads' slowest
# fetch in seconds, the count and the failures.
probe_start() {
  rm -f "$T/probe.stop" "$T/probe.stop.up"
  ${PROBE_NS:+ip netns exec "$PROBE_NS"} python3 - "$MIX" "$PROBE_WEB" "$T/probe.stop" "${PROBE_HOST:-127.0.0.1}" \
    >"$T/probe.out" 2>&1 <<'PY' &
import os, socket, sys, threading, time
mix, web, stop, host = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4].encode()
worst, count, failed = [0.0] * 3, [0] * 3, [0]

def fetch():
    s = socket.create_connection(("127.0.0.1", mix), timeout=30)
    s.sendall(b"GET http://%s:%d/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, web, host, web))
    got = b""
    while not got.endswith(b"\r\n\r\nok"):
        d = s.recv(4096)
        if not d:
            break
        got += d
    s.close()
    return got.endswith(b"\r\n\r\nok")

def run(i):
    while not os.path.exists(stop) or count[i] < 3:
        t = time.monotonic()
        try:
            if not fetch():
                failed[0] += 1
        except OSError:
            failed[0] += 1
        worst[i] = max(worst[i], time.monotonic() - t)
        count[i] += 1
        if i == 0 and count[0] == 1:
            open(stop + ".up", "w").close()
        time.sleep(0.02)

threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("%.3f %d %d" % (min(worst), sum(count), failed[0]))
PY
  PROBE=$!
  # The case starts once the probe runs.
  for _ in $(seq 300); do [ -e "$T/probe.stop.up" ] && break; sleep 0.05; done
}
probe_stop() {
  touch "$T/probe.stop"
  wait "$PROBE"
}

# run_case NAME DRIVER LINE: runs the driver beside the DIRECT probe and
# waits for LINE among the log lines written since (or in what the driver
# printed), LINE_WAIT seconds at most (120); the growth check is skipped
# with GROWTH=no. A case whose bounded work is heavy under the sanitizers
# gives its own bound there in SAN_STALL_MAX; the release bound stays.
run_case() {
  echo 5 >"/proc/$QPID/clear_refs" 2>/dev/null
  local before from
  before=$(kb VmRSS)
  from=$(($(wc -l <"${QLOG:-$T/quor.out}") + 1))
  probe_start
  "$2" >"$T/$1.drive" 2>&1 &
  local drv=$!
  wait_log "$3" "${LINE_WAIT:-120}" "$T/$1.drive" "$from" && ok "$1: $3" || bad "$1: no line '$3'"
  wait "$drv"
  local worst count failed
  probe_stop
  read -r worst count failed <"$T/probe.out"
  local max=$STALL_MAX
  [ -n "$SANITIZED" ] && [ -n "${SAN_STALL_MAX:-}" ] && max=$SAN_STALL_MAX
  if [ "${failed:-1}" = 0 ] && python3 -c "import sys; sys.exit(0 if $worst < $max else 1)"; then
    ok "$1: $count DIRECT fetches beside it, none held ${worst}s or more"
  else
    bad "$1: DIRECT fetches beside it held ${worst}s ($count fetches, $failed failed)"
  fi
  local grown=$(( ($(kb VmHWM) - before) / 1024 ))
  if [ "${GROWTH:-yes}" = no ] || [ "$grown" -lt "$GROWTH_MAX" ]; then
    ok "$1: peak memory $grown MB above the resident size before"
  else
    bad "$1: peak memory grew $grown MB"
  fi
  kill -0 "$QPID" 2>/dev/null || bad "$1: quor exited"
}
