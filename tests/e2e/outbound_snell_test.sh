#!/usr/bin/env bash
# Snell outbounds end to end against the Snell test server: curl through
# quor's mixed listener and FINAL,p fetches a 20 MB file from nginx with the
# same sha256 for versions 4, 5, 6 (shaped and unshaped) and version 4 with
# HTTP obfuscation; version 6 with obfs is skipped with its warning; a wrong
# PSK is refused; with reuse five requests share one server connection; UDP
# DNS reaches dnsmasq, and a server that refuses UDP gets its reason logged.
set -u
CLI="$1"
source "$(dirname "$0")/lib/harness.sh"
source "$(dirname "$0")/lib/peers.sh"
FIX="$(dirname "$CLI")/fixtures/snell_server"
need_tools nginx dnsmasq dig curl python3
[ -x "$FIX" ] || { echo "FAIL snell_server not built at $FIX"; exit 1; }

web_start 20
dns_start
# fixture_start ARGS...: the Snell server on $FP, its log in $T/snell.log.
fixture_start() { fixture_start_as snell "$FIX" "$@"; }

# One fixture and one quor per case: label, server arguments, entry options.
fetch_case() {
  fixture_start --psk "psk-$1" $2
  quor_start "p = snell, 127.0.0.1, $FP, psk=psk-$1$3"
  fetch_ok "$1"
  quor_stop
  fixture_stop
}
fetch_case v4 "--version 4" ", version=4"
fetch_case v5 "--version 5" ", version=5"
fetch_case v6 "--version 6" ", version=6"
fetch_case v6-unshaped "--version 6 --mode unshaped" ", version=6, mode=unshaped"
fetch_case v4-obfs "--version 4 --obfs http" ", obfs=http, obfs-host=cdn.example"
if grep -q "obfs Host: cdn.example\|obfs User-Agent: Mozilla/5.0 (Macintosh" "$T/snell.log"; then
  ok "obfs: the server saw the GET head"
else
  bad "obfs: no GET head at the server"
  cat "$T/snell.log"
fi

# Version 6 has no obfs: the entry is skipped with the warning.
FINAL=DIRECT quor_start "p = snell, 127.0.0.1, 9, psk=x, version=6, obfs=http"
if log_has "snell 'p': v6 has no obfs (use mode for traffic shaping), skipped"; then
  ok "v6 with obfs=http skipped with the warning"
else
  bad "v6 with obfs=http not skipped"
  cat "$T/quor.out"
fi
quor_stop

# A wrong PSK: the server cannot open the records, nothing is fetched.
fixture_start --psk right --version 4
quor_start "p = snell, 127.0.0.1, $FP, psk=wrong"
if curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" -o /dev/null "http://127.0.0.1:$WEB/big.bin"; then
  bad "wrong PSK fetched"
elif grep -q "bad record (decrypt failed)" "$T/snell.log" && log_has "server closed before replying"; then
  ok "wrong PSK refused"
else
  bad "wrong PSK: no refusal in the logs"
  cat "$T/snell.log"
  tail -20 "$T/quor.out"
fi
quor_stop
fixture_stop

# Reuse: five sequential requests over one server connection.
echo small >"$T/www/small.txt"
chmod 644 "$T/www/small.txt"
fixture_start --psk pool --version 6
quor_start "p = snell, 127.0.0.1, $FP, psk=pool, version=6, reuse=true"
got=0
for i in 1 2 3 4 5; do
  [ "$(curl -sf --max-time 10 --proxy "socks5h://127.0.0.1:$MIX" "http://127.0.0.1:$WEB/small.txt")" = small ] &&
    got=$((got + 1))
  # The server's end of the exchange must be drained before the next take.
  for _ in $(seq 40); do
    [ "$(grep -c 'connection back to pool' "$T/quor.out")" -ge "$i" ] && break
    sleep 0.05
  done
  sleep 0.1
done
accepted=$(grep -c "accepted" "$T/snell.log")
exchanges=$(grep -c "exchange done" "$T/snell.log")
if [ "$got" = 5 ] && [ "$accepted" = 1 ] && [ "$exchanges" = 5 ] && log_has "reusing pooled connection"; then
  ok "reuse: five requests over one connection"
else
  bad "reuse: $got answers, $accepted connections, $exchanges exchanges"
  cat "$T/snell.log"
fi
udp_ok "snell v6 with reuse"
quor_stop
fixture_stop

# UDP on version 4, and a server that refuses it.
fixture_start --psk udp --version 4
quor_start "p = snell, 127.0.0.1, $FP, psk=udp"
udp_ok "snell v4"
quor_stop
fixture_stop
fixture_start --psk udp --version 4 --udp-reject "udp disabled here"
quor_start "p = snell, 127.0.0.1, $FP, psk=udp"
python3 "$(dirname "$0")/lib/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test >/dev/null 2>&1
if log_has "[snell-udp] server rejected (code 7): udp disabled here"; then
  ok "UDP refusal logged with the server's reason"
else
  bad "UDP refusal not logged"
  tail -20 "$T/quor.out"
fi
quor_stop
fixture_stop

exit $fail
