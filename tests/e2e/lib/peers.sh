# Sourced by whole-process tests of the outbounds: a web server with a large
# file, dnsmasq, and quor started with a profile whose [Rule] ends in FINAL.
# Needs harness.sh first.

# web_start SIZE_MB: nginx on $WEB serving $T/www/big.bin; BIGSUM is its sha256.
web_start() {
  WEB=$(freeport)
  WEBMB=$1
  mkdir -p "$T/www"
  chmod 755 "$T" "$T/www"  # nginx workers run unprivileged
  head -c $(($1 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
  chmod 644 "$T/www/big.bin"
  BIGSUM=$(sha256sum "$T/www/big.bin" | cut -d' ' -f1)
  nginx_start nginx "$WEB" "  access_log $T/nginx/access.log;
  sendfile on;
  server { listen 127.0.0.1:$WEB; root $T/www; }"
}

# nginx_start DIR PORT HTTP: nginx run from $T/DIR/nginx.conf with HTTP as its
# http block, its pid in NGPID; waits for it on PORT.
nginx_start() {
  local d="$T/$1"
  mkdir -p "$d"
  cat >"$d/nginx.conf" <<CONF
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 256; }
http {
$3
}
CONF
  nginx -c "$d/nginx.conf" -g 'daemon off;' &
  NGPID=$!
  PIDS+=($NGPID)
  waitport "$2" || { echo "FAIL nginx in $d did not start"; cat "$d/error.log"; exit 1; }
}

# dns_start: dnsmasq on $DNSQ (UDP and TCP) answering name.test and *.via.test.
dns_start() {
  local pid
  # A port free when picked may be taken for TCP by a parallel test before
  # dnsmasq binds it: dnsmasq then exits, and another port is tried.
  for _ in 1 2 3 4 5; do
    DNSQ=$(freeport)
    dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
      --bind-interfaces --log-queries --log-facility="$T/dnsmasq.log" --address=/name.test/10.1.2.3 \
      --address=/via.test/127.0.0.1 >"$T/dnsmasq.out" 2>&1 &
    pid=$!
    PIDS+=($pid)
    for _ in $(seq 100); do
      [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNSQ" name.test A)" = "10.1.2.3" ] && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
  done
  echo "FAIL dnsmasq did not start: $(cat "$T/dnsmasq.out")"; exit 1
}

# dante_start: dante-server on $DANTE without authentication, CONNECT and UDP
# ASSOCIATE, logging each connection to $T/sockd.log.
dante_start() {
  DANTE=$(freeport)
  cat >"$T/sockd.conf" <<CONF
logoutput: $T/sockd.log
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: connect disconnect
}
CONF
  danted -f "$T/sockd.conf" -p "$T/sockd.pid" &
  PIDS+=($!)
  waitport "$DANTE" || { echo "FAIL dante did not start"; exit 1; }
}

# vless_tcp_start UUID: Debian's v2ray as a VLESS server over plain TCP on
# $VLT, going on to anything (freedom).
vless_tcp_start() {
  VLT=$(freeport)
  cat >"$T/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $VLT, "protocol": "vless",
     "settings": {"clients": [{"id": "$1"}], "decryption": "none"},
     "streamSettings": {"network": "tcp"}}
  ],
  "outbounds": [{"protocol": "freedom"}]
}
JSON
  v2ray -config "$T/v2ray.json" >"$T/v2ray.log" 2>&1 &
  PIDS+=($!)
  waitport "$VLT" || { echo "FAIL v2ray did not start"; cat "$T/v2ray.log"; exit 1; }
}

# quor_start PROXY_LINES [EXTRA_SECTIONS]: quor with a mixed listener on $MIX
# and FINAL,p (the entry named p); waits for the listener. $GENERAL adds
# [General] lines, $QUOR_ARGS command-line arguments.
quor_start() {
  MIX=$(freeport)
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
${GENERAL:-}

[Proxy]
$1

${2:-}

[Rule]
FINAL,${FINAL:-p}
CONF
  [ -e "$T/quor.out" ] && cat "$T/quor.out" >>"$T/quor.all"
  # shellcheck disable=SC2086
  "$CLI" -c "$T/quor.conf" ${QUOR_ARGS:-} >"$T/quor.out" 2>&1 &
  QPID=$!
  PIDS+=($QPID)
  waitport "$MIX" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
}
quor_stop() {
  kill "$QPID" 2>/dev/null
  wait "$QPID" 2>/dev/null
}

# fetch_ok LABEL [CURL_ARGS]: the big file through the mixed listener, same
# sha256, within $FETCH_SECS (60) seconds.
fetch_ok() {
  local label="$1"
  shift
  rm -f "$T/got"
  if curl -sf --max-time "${FETCH_SECS:-60}" --proxy "socks5h://127.0.0.1:$MIX" "$@" -o "$T/got" "http://127.0.0.1:$WEB/big.bin" &&
    [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$BIGSUM" ]; then
    ok "$label: $WEBMB MB with the same sha256"
  else
    bad "$label: fetch"
    tail -20 "$T/quor.out"
    [ -n "${FLOG:-}" ] && tail -20 "$FLOG"
  fi
}

# udp_ok LABEL: a DNS query through quor's SOCKS5 UDP reaches dnsmasq.
udp_ok() {
  local ans
  ans=$(python3 "$(dirname "${BASH_SOURCE[0]}")/socks5_udp_dns.py" "$MIX" 127.0.0.1 "$DNSQ" name.test 2>/dev/null)
  [ "$ans" = "10.1.2.3" ] && ok "$1: UDP DNS to dnsmasq" || { bad "$1: UDP DNS gave '$ans'"; tail -20 "$T/quor.out"; }
}

# log_has TEXT: quor's output holds TEXT (waits up to 3 s).
log_has() {
  for _ in $(seq 30); do
    grep -qF -- "$1" "$T/quor.out" && return 0
    sleep 0.1
  done
  return 1
}

# tls_certs [NAME...]: a test CA ($T/tls/ca.pem) and a server certificate
# signed by it ($T/tls/server.pem, server.key) for the NAMEs (proxy.test and
# tls.via.test).
tls_certs() {
  mkdir -p "$T/tls"
  local d="$T/tls" san
  [ $# -gt 0 ] || set -- proxy.test tls.via.test
  san=$(printf 'DNS:%s,' "$@")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=quor test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=proxy.test" \
      -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null &&
    printf 'subjectAltName=%s\n' "${san%,}" >"$d/ext.cnf" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null || { echo "FAIL test certificates"; exit 1; }
  chmod 644 "$d"/*
}

# web_tls_start: nginx over TLS 1.3 on $NGS serving $T/www (web_start and
# tls_certs first) with the certificate for tls.via.test; adds small.txt.
web_tls_start() {
  NGS=$(freeport)
  echo small >"$T/www/small.txt"
  chmod 644 "$T/www/small.txt"
  nginx_start ngs "$NGS" "  access_log off;
  server {
    listen 127.0.0.1:$NGS ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $T/tls/server.pem;
    ssl_certificate_key $T/tls/server.key;
    root $T/www;
  }"
}

# https_fetch_ok LABEL: through the mixed listener, curl's own TLS to the
# nginx of web_tls_start: the big file with the same sha256, then small.txt
# on the same connection.
https_fetch_ok() {
  rm -f "$T/got" "$T/small"
  if curl -sf --max-time 60 --cacert "$T/tls/ca.pem" --proxy "socks5://127.0.0.1:$MIX" \
    --resolve "tls.via.test:$NGS:127.0.0.1" -o "$T/got" "https://tls.via.test:$NGS/big.bin" \
    -o "$T/small" "https://tls.via.test:$NGS/small.txt" &&
    [ "$(sha256sum "$T/got" | cut -d' ' -f1)" = "$BIGSUM" ] && [ "$(cat "$T/small")" = small ]; then
    ok "$1: https, $WEBMB MB with the same sha256 and a second file"
  else
    bad "$1: https fetch"
    tail -20 "$T/quor.out"
  fi
}

# fixture_port NAME: waits for "listening PORT" in $T/NAME.out and prints
# the first such port.
fixture_port() {
  local p
  for _ in $(seq 100); do
    p=$(sed -n '/^listening /{s///p;q}' "$T/$1.out")
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}

# fixture_start_as NAME PROGRAM ARGS...: a test server in the background, its
# output in $T/NAME.out and its log in $T/NAME.log (FLOG); FPID is its pid and
# FP the first port it says it listens on.
fixture_start_as() {
  local name=$1 prog=$2
  shift 2
  FLOG="$T/$name.log"
  : >"$T/$name.out"  # no port of an earlier run read before the new one
  "$prog" "$@" >"$T/$name.out" 2>"$FLOG" &
  FPID=$!
  PIDS+=($FPID)
  FP=$(fixture_port "$name") || { echo "FAIL the $name test server did not start"; cat "$FLOG"; exit 1; }
}
fixture_stop() {
  kill "$FPID" 2>/dev/null
  wait "$FPID" 2>/dev/null
}
