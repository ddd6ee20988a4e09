#!/usr/bin/env bash
# Files a profile is, or names, that would hold quor: a sparse 2 GiB profile
# is refused by its size at once; a FIFO named as ca-file, a local rule set, a
# local subscription or a script-path is refused without waiting for a
# writer, at start-up and by a reload (which a rule set it cannot read
# refuses). No writer ever opens the FIFOs here, so a read that waits for one
# never returns. A key or name of megabytes is logged by its start.
# ctest-label: sanitized
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
need_tools curl python3

# The profile text, then zeros to 2 GiB (sparse: no disk is used).
MIX=$(freeport)
printf '[General]\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:1\n[Rule]\nFINAL,DIRECT\n' "$MIX" >"$T/huge.conf"
truncate -s 2G "$T/huge.conf"
timeout 120 "$CLI" -c "$T/huge.conf" >"$T/huge.out" 2>&1
rc=$?
[ "$rc" = 1 ] && ok "a 2 GiB profile ends start-up with code 1" || bad "a 2 GiB profile: exit $rc"
grep -qF "profile is larger than 8388608 bytes, not read: $T/huge.conf" "$T/huge.out" &&
  ok "the refusal names the limit and the file" || { bad "no refusal line"; tail -5 "$T/huge.out"; }

# A FIFO as ca-file ends start-up like an unreadable one, at once.
mkfifo "$T/ca.pem"
printf '[General]\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:1\nca-file = %s\n[Rule]\nFINAL,DIRECT\n' \
  "$MIX" "$T/ca.pem" >"$T/ca.conf"
timeout 120 "$CLI" -c "$T/ca.conf" >"$T/ca.out" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -qF "ca-file '$T/ca.pem' could not be opened" "$T/ca.out" &&
  ok "a FIFO as ca-file ends start-up with code 1" || { bad "a FIFO as ca-file: exit $rc"; tail -5 "$T/ca.out"; }

# A key and a proxy name of megabytes are quoted in the log by their start.
MIX=$(freeport)
python3 - "$T/long.conf" "$MIX" <<'PY'
import sys
open(sys.argv[1], "w").write(
    "[General]\nmixed-listen = 127.0.0.1:%s\ndns-server = 127.0.0.1:1\n%s = 1\n"
    "[Proxy]\n%s = snell, 127.0.0.1, 1\n[Rule]\nFINAL,DIRECT\n" % (sys.argv[2], "k" * (4 << 20), "n" * (3 << 20)))
PY
"$CLI" -c "$T/long.conf" >"$T/long.out" 2>&1 &
LPID=$!
for _ in $(seq 600); do grep -q "event loop running" "$T/long.out" && break; sleep 0.1; done
kill "$LPID" 2>/dev/null; wait "$LPID" 2>/dev/null
longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$T/long.out")
grep -q "kkkk" "$T/long.out" && grep -q "nnnn" "$T/long.out" && [ "$longest" -lt 10000 ] &&
  ok "a 4 MiB key and a 3 MiB proxy name are quoted by their start (longest line $longest bytes)" ||
  { bad "a 4 MiB key or 3 MiB name: longest log line $longest bytes"; grep -c . "$T/long.out"; }

mkfifo "$T/rules.list" "$T/sub.txt" "$T/script.js" "$T/later.list"
MIX=$(freeport); API=$(freeport)
cat >"$T/quor.conf" <<CONF
[General]
mixed-listen = 127.0.0.1:$MIX
api-listen = 127.0.0.1:$API
dns-server = 127.0.0.1:1
proxy-test-url = http://127.0.0.1:1/
internet-test-url = http://127.0.0.1:1/

[Proxy Group]
local-sub = select, external=$T/sub.txt

[Rule]
RULE-SET,$T/rules.list,REJECT
FINAL,DIRECT

[MITM]
hostname = none.test

[Script]
s = type=http-request, pattern=^http://none\\.test/, script-path=$T/script.js
CONF
"$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1200); do grep -q "event loop running" "$T/quor.out" && break; sleep 0.1; done
grep -q "event loop running" "$T/quor.out" && waitport "$MIX" && ok "quor starts with FIFOs named in its profile" ||
  { bad "quor did not start"; tail -20 "$T/quor.out"; exit 1; }
for line in "[file] $T/rules.list is not a regular file, not read" \
  "local source '$T/sub.txt' is not a regular file" "script-path is not a regular file"; do
  grep -qF "$line" "$T/quor.out" && ok "logged: $line" || bad "not logged: $line"
done

# A reload that names another FIFO answers, and the loop is free after it.
U="http://127.0.0.1:$API"
body=$(sed "s|^FINAL,DIRECT\$|RULE-SET,$T/later.list,REJECT\nFINAL,DIRECT|" "$T/quor.conf" |
  python3 -c 'import json,sys; print(json.dumps({"payload": sys.stdin.read()}))')
r=$(curl -s -m 60 -w ' %{http_code}' -X PUT --data-binary "$body" "$U/configs")
# Taken, the reload would drop the new rule and its REJECT: it is refused,
# and the running rules stay (the start-up FIFO, already out, holds nothing
# back).
case "$r" in
  *"rule set '$T/later.list' is not a regular file, reload refused"*' 400') ok "a reload naming a FIFO rule set is refused at once" ;;
  *) bad "reload naming a FIFO rule set answered: $(printf '%s' "$r" | head -c 300)" ;;
esac
r=$(curl -s -m 20 -o /dev/null -w '%{http_code}' "$U/version")
[ "$r" = 200 ] && ok "the API answers after the reload" || bad "API after the reload: '$r'"

# The running profile grown to a sparse 2 GiB: a reload refuses it by its
# size and the running configuration stays.
truncate -s 2G "$T/quor.conf"
r=$(curl -s -m 60 -w ' %{http_code}' -X PUT --data-binary '{}' "$U/configs")
case "$r" in
  *"profile is larger than 8388608 bytes, not read"*' 400') ok "a reload of a 2 GiB profile is refused at once" ;;
  *) bad "reload of a 2 GiB profile answered: $(printf '%s' "$r" | head -c 300)" ;;
esac
r=$(curl -s -m 20 -o /dev/null -w '%{http_code}' "$U/version")
[ "$r" = 200 ] && ok "the API answers after the refused reload" || bad "API after the refused reload: '$r'"

exit $fail
