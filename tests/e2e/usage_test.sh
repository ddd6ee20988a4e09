#!/usr/bin/env bash
# quor_cli without a profile prints the usage line and exits 2.
set -u
cli="$1"
err="$(mktemp)"; trap 'rm -f "$err"' EXIT
for args in "" "--ctl x" "-c" "--unknown"; do
  # shellcheck disable=SC2086
  "$cli" $args 2>"$err" >/dev/null </dev/null; rc=$?
  [ "$rc" = 2 ] || { echo "args '$args': exit $rc, want 2"; exit 1; }
  printf '用法: quor_cli -c <config.conf> [--ctl <控制端点>]\n' | cmp -s - "$err" || { echo "args '$args': stderr differs:"; cat "$err"; exit 1; }
done
echo "usage: ok"
