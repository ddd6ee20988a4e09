#!/usr/bin/env bash
# Start-up exit codes and their messages: usage, unreadable profile, ca-file,
# no inbound.
# ctest-label: sanitized
set -u
CLI="$1"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export QUOR_DATA_DIR="$T/data"
fail=0

# run NAME WANT_CODE WANT_TEXT ARGS... : combined output must hold WANT_TEXT.
run() {
  local name=$1 want=$2 text=$3
  shift 3
  timeout 10 "$CLI" "$@" >"$T/out" 2>"$T/err"
  local rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: exit $rc, want $want"; cat "$T/out" "$T/err"; fail=1; return
  fi
  if ! cat "$T/out" "$T/err" | grep -qF -- "$text"; then
    echo "FAIL $name: missing '$text'"; cat "$T/out" "$T/err"; fail=1; return
  fi
  echo "ok $name"
}

usage='用法: quor_cli -c <config.conf> [--ctl <控制端点>]'
noinbound='no usable inbound configured (missing socks-listen/http-listen/mixed-listen/tproxy-listen/ss-listen/tun/divert), exiting'

run no-args 2 "$usage"
run only-c 2 "$usage" -c
run empty-config 2 "$usage" --config=
run ctl-only 2 "$usage" --ctl=pipe
if ! grep -qF "$usage" "$T/err"; then echo "FAIL usage must go to standard error"; fail=1; fi

run missing-profile 1 "$T/missing.conf" -c "$T/missing.conf"

printf '[General]\nloglevel = info\n' >"$T/plain.conf"
run no-inbound 1 "$noinbound" -c "$T/plain.conf"
# A later -c/--config= replaces an earlier one.
run later-config-wins 1 "$noinbound" -c "$T/missing.conf" --config="$T/plain.conf"

printf '[General]\nca-file = /nonexistent\n' >"$T/ca-missing.conf"
run ca-file-missing 1 "[General] ca-file '/nonexistent' could not be opened or contains no certificates" \
  -c "$T/ca-missing.conf"

echo "no certificate in here" >"$T/empty.pem"
printf '[General]\nca-file = %s\n' "$T/empty.pem" >"$T/ca-empty.conf"
run ca-file-empty 1 "[General] ca-file '$T/empty.pem' could not be opened or contains no certificates" \
  -c "$T/ca-empty.conf"

# A ca-file whose certificate the system store already holds is usable.
if [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  awk '/BEGIN CERT/{p=1} p{print} /END CERT/{exit}' /etc/ssl/certs/ca-certificates.crt >"$T/dup.pem"
  printf '[General]\nca-file = %s\n' "$T/dup.pem" >"$T/ca-dup.conf"
  run ca-file-already-trusted 1 ", ca-file 1)" -c "$T/ca-dup.conf"
  if ! grep -qF "$noinbound" "$T/out" "$T/err"; then echo "FAIL ca-file-already-trusted must pass the trust step"; fail=1; fi
fi

# Inbound settings that cannot run end start-up before anything is changed.
printf '[Tun]\naddress = 198.18.0.1/24\n' >"$T/overlap.conf"
run fakeip-overlap 1 "[Tun] address '198.18.0.1/24' and fake-ip-range '198.18.0.0/15' overlap" -c "$T/overlap.conf"
printf '[Divert]\nenable = true\nipv6 = forward\n' >"$T/divert.conf"
run divert-ipv6-forward 1 "[Divert] ipv6 = 'forward' is invalid (valid: block / off; Divert does not yet support v6 forwarding)" -c "$T/divert.conf"
printf '[General]\ntproxy-listen = 127.0.0.1:7893\n' >"$T/tproxy.conf"
run tproxy-unavailable 1 "tproxy-listen is not supported by this build" -c "$T/tproxy.conf"

# A module line its consumer refuses ends start-up before logging is set up.
mkdir -p "$T/modules"
printf '[Rule]\nDOMAIN-SUFIX,example.com,DIRECT\n' >"$T/modules/bad.modules"
printf 'bad.modules\n' >"$T/plain.conf.module-list"
run module-rule-refused 1 "bad.modules:2 [Rule] invalid or unsupported routing rule" -c "$T/plain.conf"
rm -f "$T/plain.conf.module-list"

# Start-up that ends early saves nothing (the one-instance lock, which holds
# only a process id, is no state).
if [ -n "$(ls -A "$QUOR_DATA_DIR/state" 2>/dev/null | grep -vx quor.lock)" ]; then
  echo "FAIL state written by a failed start-up:"; ls -la "$QUOR_DATA_DIR/state"; fail=1
fi
exit $fail
