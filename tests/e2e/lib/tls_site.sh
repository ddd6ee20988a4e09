# Sourced by the MITM whole-process tests after harness.sh and peers.sh
# (dns_start and tls_certs first): pages in $T/www, nginx over TLS for
# tls.via.test signed by the test CA, and quor decrypting that host.

# tls_site_pages: $T/www with a.txt, b.txt and g.txt, a text that compresses
# well; a test adds its own files before tls_site_start.
tls_site_pages() {
  mkdir -p "$T/www" "$T/run"
  chmod 755 "$T" "$T/www"  # nginx workers run unprivileged
  echo "page A" >"$T/www/a.txt"
  echo "page B" >"$T/www/b.txt"
  { printf 'hello world, hello again %.0s' $(seq 200); echo; } >"$T/www/g.txt"
}

# tls_site_start [SERVER_LINES]: nginx for tls.via.test over TLS on $NGS
# (SERVER_LINES added to that server) and over plain HTTP on $WEB for the test
# URLs, both serving $T/www; NGPID is its pid.
tls_site_start() {
  NGS=$(freeport)
  WEB=$(freeport)
  chmod 644 "$T/www"/*
  nginx_start nginx "$NGS" "  access_log $T/nginx/access.log;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NGS ssl;
    server_name tls.via.test;
    ssl_certificate $T/tls/server.pem;
    ssl_certificate_key $T/tls/server.key;
    root $T/www;
${1:-}
  }
  server { listen 127.0.0.1:$WEB; root $T/www; }"
}

# mitm_rewrites PORT: the rewrite sections the MITM tests share for
# tls.via.test:PORT: a 302 for /old/, reject-img, Map Local, a response
# header-add on a.txt and, last so that a test can add lines to it, a body
# rewrite of g.txt.
mitm_rewrites() {
  cat <<CONF
[URL Rewrite]
^https://tls\.via\.test:$1/old/(.*) https://tls.via.test:$1/\$1 302
/ad\.gif _ reject-img

[Map Local]
/mock\.json data-type=base64 data=eyJvayI6dHJ1ZX0= status-code=201 header="X-Mock: 1|Content-Type: application/json"

[Header Rewrite]
http-response /a\.txt header-add X-Quor-Mitm yes

[Body Rewrite]
http-response /g\.txt hello goodbye
CONF
}

# mitm_quor_start PORT [SECTIONS]: quor with an HTTP listener on $HTTPP
# trusting the test CA and decrypting tls.via.test:PORT, SECTIONS before
# [Rule] FINAL,DIRECT; waits for the listener. $GENERAL adds [General] lines;
# MITM_CTL=1 also opens the control socket $SOCK. MCA is quor's MITM CA.
mitm_quor_start() {
  HTTPP=$(freeport)
  MCA="$QUOR_DATA_DIR/state/mitm/ca.crt"
  SOCK="$T/run/quor/ctl.sock"
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = info
http-listen = 127.0.0.1:$HTTPP
dns-server = 127.0.0.1:$DNSQ
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
ca-file = $T/tls/ca.pem
${GENERAL:-}

[MITM]
hostname = tls.via.test:$1

${2:-}

[Rule]
FINAL,DIRECT
CONF
  [ -e "$T/quor.out" ] && cat "$T/quor.out" >>"$T/quor.all"
  if [ -n "${MITM_CTL:-}" ]; then
    XDG_RUNTIME_DIR="$T/run" "$CLI" -c "$T/quor.conf" --ctl ctl.sock >"$T/quor.out" 2>&1 &
  else
    "$CLI" -c "$T/quor.conf" >"$T/quor.out" 2>&1 &
  fi
  QPID=$!
  PIDS+=($QPID)
  if [ -n "${MITM_CTL:-}" ]; then
    for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
  fi
  waitport "$HTTPP" || { echo "FAIL quor did not listen"; cat "$T/quor.out"; exit 1; }
}
