#!/usr/bin/env bash
# The data folder as found: a root that exists keeps its mode (quor run as
# root from a shared folder must not close it to everyone else), and a user
# who cannot write the root, or a state folder another user's run made there,
# runs on the private fallback folder, where the one-instance lock follows.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
[ "$(id -u)" = 0 ] || skip "needs root (runs quor as another user too)"
need_tools setpriv

PORT=$(freeport)
cat >"$T/p.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$PORT
dns-server = 127.0.0.1:9
proxy-test-url = http://127.0.0.1:9/
internet-test-url = http://127.0.0.1:9/

[Rule]
FINAL,DIRECT
CONF
chmod 755 "$T"
chmod 644 "$T/p.conf"

# run_quor LOG [COMMAND PREFIX...]: quor in the background; QPID is its id.
run_quor() {
  local log=$1
  shift
  "$@" "$CLI" -c "$T/p.conf" >"$log" 2>&1 &
  QPID=$!
  PIDS+=("$QPID")
}
stop_quor() {
  kill -TERM "$QPID" 2>/dev/null
  wait "$QPID" 2>/dev/null
}

# 1. As root, with an existing root folder that others may read.
mkdir -p "$T/shared" && chmod 755 "$T/shared"
QUOR_DATA_DIR="$T/shared" run_quor "$T/root.out"
if waitport "$PORT" 10; then
  [ "$(stat -c %a "$T/shared")" = 755 ] && ok "existing root keeps its mode" ||
    bad "root folder changed to $(stat -c %a "$T/shared")"
  [ "$(stat -c %a "$T/shared/state")" = 700 ] && [ -f "$T/shared/state/quor.lock" ] &&
    ok "state folder 0700 holds the lock" || bad "state folder: $(ls -la "$T/shared/state" 2>&1)"
else
  bad "quor as root did not start"; cat "$T/root.out"
fi
stop_quor

# 2. As nobody, under a root folder nobody may write, whose state folder a
# run as root made.
mkdir -p "$T/tmp" && chmod 1777 "$T/tmp"
# The build folder may sit where nobody cannot reach (a clone in a private
# temporary folder): nobody runs a copy.
mkdir -p "$T/bin" && cp "$CLI" "$T/bin/quor_cli" && chmod 755 "$T/bin" "$T/bin/quor_cli"
mkdir -p "$T/ro/state" && chmod 755 "$T/ro" && chmod 700 "$T/ro/state"
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups
  env -u XDG_RUNTIME_DIR TMPDIR="$T/tmp" USER=nobody QUOR_DATA_DIR="$T/ro")
FALLBACK="$T/tmp/quor-65534-nobody/quor_state"
CLI="$T/bin/quor_cli" run_quor "$T/nobody.out" "${as_nobody[@]}"
if waitport "$PORT" 10; then
  ok "quor starts for a user who cannot write the data folder"
  [ -f "$FALLBACK/quor.lock" ] && [ "$(stat -c %U "$FALLBACK/quor.lock")" = nobody ] &&
    ok "the lock is in the private fallback state folder" || bad "no lock in $FALLBACK"
  "${as_nobody[@]}" "$T/bin/quor_cli" -c "$T/p.conf" >"$T/second.out" 2>&1
  rc=$?
  [ "$rc" = 1 ] && grep -qF "data folder $FALLBACK is in use by another quor (process $QPID" "$T/second.out" &&
    ok "a second instance of that user is refused by the fallback's lock" ||
    { bad "second instance: exit $rc"; cat "$T/second.out"; }
else
  bad "quor as nobody did not start"; cat "$T/nobody.out"
fi
stop_quor
[ "$(stat -c '%a %U' "$T/ro")" = "755 root" ] && [ "$(stat -c '%a %U' "$T/ro/state")" = "700 root" ] &&
  ok "the other user's folders are left as they were" || bad "folders changed: $(stat -c '%n %a %U' "$T/ro" "$T/ro/state")"

exit $fail
