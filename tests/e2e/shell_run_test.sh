#!/usr/bin/env bash
# A running kernel: DIRECT and REJECT through the SOCKS5 listener, SIGINT and
# SIGTERM ending it cleanly, and the state tables it writes and reads back;
# a kernel whose standard output is a pipe that was closed keeps serving and
# still ends through its shutdown.
set -u
CLI="$1"
T=$(mktemp -d)
qpid=
hpid=
trap '[ -n "$qpid" ] && kill -9 "$qpid" 2>/dev/null; [ -n "$hpid" ] && kill "$hpid" 2>/dev/null; rm -rf "$T"' EXIT
export QUOR_DATA_DIR="$T/data"
STATE="$T/data/state"
fail=0
bad() { echo "FAIL $*"; fail=1; }

source "$(dirname "$0")/lib/ports.sh"

HTTP_PORT=$(free_port)
mkdir -p "$T/www"
echo "hello from loopback" >"$T/www/index.html"
(cd "$T/www" && exec python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
hpid=$!
for _ in $(seq 100); do
  curl -s --max-time 1 "http://127.0.0.1:$HTTP_PORT/index.html" >/dev/null && break
  sleep 0.05
done

write_profile() {
  cat >"$T/p.conf" <<CONF
[General]
loglevel = info
socks-listen = 127.0.0.1:$1
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:1/
internet-test-url = http://127.0.0.1:1/
[Rule]
DOMAIN,blocked.test,REJECT
FINAL,DIRECT
CONF
}

# start LOG: runs the kernel on a fresh port until it reports running.
start() {
  PORT=$(free_port)
  write_profile "$PORT"
  "$CLI" -c "$T/p.conf" >"$1" 2>&1 &
  qpid=$!
  for _ in $(seq 100); do
    grep -qF "quor started, event loop running" "$1" && return 0
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.05
  done
  bad "kernel did not start"; cat "$1"; return 1
}

# stop SIG LOG: the signal must end the kernel with code 0 and the two lines.
stop() {
  kill -s "$1" "$qpid"
  # The stop poll runs every 200 ms; the whole shutdown gets 1.5 s.
  for _ in $(seq 30); do
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$qpid" 2>/dev/null; then
    bad "SIG$1: still running"; kill -9 "$qpid"; wait "$qpid"; qpid=; return
  fi
  wait "$qpid"
  local rc=$?
  qpid=
  [ "$rc" = 0 ] || bad "SIG$1: exit $rc"
  local order
  order=$(grep -oE 'exit signal received, cleaning up\.\.\.|quor exited' "$2" | tr '\n' '|')
  [ "$order" = "exit signal received, cleaning up...|quor exited|" ] || { bad "SIG$1: lines '$order'"; cat "$2"; }
}

# 1. Traffic through DIRECT and REJECT, then SIGTERM; the counts are saved.
if start "$T/run1"; then
  body=$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$PORT" "http://127.0.0.1:$HTTP_PORT/index.html")
  [ "$body" = "hello from loopback" ] || bad "DIRECT fetch gave '$body'"
  curl -s --max-time 5 --socks5-hostname "127.0.0.1:$PORT" http://blocked.test/ >/dev/null
  [ $? = 97 ] || bad "REJECT must refuse the SOCKS5 request"
  grep -qF "match DOMAIN(blocked.test) using REJECT" "$T/run1" || bad "REJECT rule not applied"
  stop TERM "$T/run1"
  grep -qF '"DIRECT"' "$STATE/traffic.json" 2>/dev/null || bad "traffic counts not saved at shutdown"
  [ ! -e "$STATE/traffic.json.tmp" ] || bad "temporary file left behind"
fi

# 2. The saved counts are read back; a "state" file of another profile and a
# damaged "fakeip" file are ignored with their messages; SIGINT ends the run.
cp "$STATE/traffic.json" "$T/traffic.before" 2>/dev/null
printf '{"cacheId":"0000000x","select":{"Proxy":"hk"},"version":1}' >"$STATE/state.json"
printf '{"version":1,' >"$STATE/fakeip.json"
if start "$T/run2"; then
  stop INT "$T/run2"
  grep -qF "[state] state belongs to a different config, ignored" "$T/run2" || bad "other profile's state not reported"
  grep -qF "[state] state file is not valid JSON, discarding all and reverting to defaults" "$T/run2" ||
    bad "damaged fakeip table not reported"
  grep -qF "traffic stats file format not recognized" "$T/run2" && bad "saved traffic counts refused"
  # Nothing changed, so nothing was rewritten.
  cmp -s "$T/traffic.before" "$STATE/traffic.json" || bad "unchanged traffic counts rewritten"
  [ "$(cat "$STATE/state.json")" = '{"cacheId":"0000000x","select":{"Proxy":"hk"},"version":1}' ] ||
    bad "state of another profile overwritten without a save"
fi

# 3. Damaged traffic counts start from zero with their warning. A second
# kernel on the same data folder refuses to start, naming the folder and the
# first one, and leaves the first one running.
echo "garbage" >"$STATE/traffic.json"
if start "$T/run3"; then
  first=$qpid
  "$CLI" -c "$T/p.conf" >"$T/second" 2>&1
  rc=$?
  [ "$rc" = 1 ] || bad "second kernel on one data folder: exit $rc"
  grep -qF "data folder $T/data/state is in use by another quor (process $first (quor_cli))" "$T/second" ||
    { bad "second kernel does not name the folder and the first one"; cat "$T/second"; }
  kill -0 "$first" 2>/dev/null || bad "first kernel ended"
  stop TERM "$T/run3"
  grep -qF "traffic stats file format not recognized, discarding (starting from zero)" "$T/run3" ||
    bad "damaged traffic file not reported"
fi

# 4. Standard output into a pipe whose reader goes away after 300 bytes, as
# with `quor_cli -c p.conf | head -c 300` or a front end that crashed: every
# later log line fails to be written, and the kernel neither dies of it nor
# spins on it; SIGTERM still runs the whole shutdown, which saves the counts.
rm -f "$STATE/traffic.json"
PORT=$(free_port)
write_profile "$PORT"
mkfifo "$T/out"
head -c 300 <"$T/out" >"$T/run4.head" &
headpid=$!
"$CLI" -c "$T/p.conf" >"$T/out" 2>"$T/run4.err" &
qpid=$!
wait "$headpid"
for _ in $(seq 200); do
  curl -s --max-time 1 --socks5-hostname "127.0.0.1:$PORT" "http://127.0.0.1:$HTTP_PORT/index.html" >/dev/null && break
  kill -0 "$qpid" 2>/dev/null || break
  sleep 0.05
done
for i in 1 2 3; do
  body=$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$PORT" "http://127.0.0.1:$HTTP_PORT/index.html")
  [ "$body" = "hello from loopback" ] || bad "closed stdout: DIRECT fetch $i gave '$body'"
  curl -s --max-time 5 --socks5-hostname "127.0.0.1:$PORT" http://blocked.test/ >/dev/null
done
if kill -0 "$qpid" 2>/dev/null; then
  # Idle for 2 s with nowhere to write: a loop retrying the write would
  # burn all of it.
  ticks() { awk '{ print $14 + $15 }' "/proc/$qpid/stat"; }
  t0=$(ticks); sleep 2; t1=$(ticks)
  [ $((t1 - t0)) -lt "$(getconf CLK_TCK)" ] || bad "closed stdout: $((t1 - t0)) ticks of CPU in 2 s idle"
  kill -TERM "$qpid"
  for _ in $(seq 200); do kill -0 "$qpid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$qpid" 2>/dev/null; then
    bad "closed stdout: still running 10 s after SIGTERM"; kill -9 "$qpid"
  fi
  wait "$qpid"
  rc=$?
  [ "$rc" = 0 ] || bad "closed stdout: exit $rc after SIGTERM"
  grep -qF '"DIRECT"' "$STATE/traffic.json" 2>/dev/null || bad "closed stdout: traffic counts not saved at shutdown"
else
  wait "$qpid"
  bad "closed stdout: the kernel died (exit $?)"
fi
qpid=
[ "$(wc -c <"$T/run4.head")" = 300 ] || bad "closed stdout: the reader did not get its 300 bytes"

[ $fail = 0 ] && echo "ok"
exit $fail
