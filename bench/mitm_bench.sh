#!/usr/bin/env bash
# MITM benchmark on loopback: nginx over TLS as the origin, curl through
# quor's HTTP listener. Requests per second (500 small requests over one
# kept client connection) and throughput of a 100 MB download, with the host
# decrypted for a client offering HTTP/2 and for one limited to HTTP/1.1, and
# tunnelled as plain CONNECT; then requests per second with a new client
# connection (CONNECT, TLS handshake, one request) each, through quor and
# through mitmproxy's mitmdump (the client sets no TCP_NODELAY, like most);
# prints the figures, the ratios last.
# Usage: bench/mitm_bench.sh [path/to/build]
set -u
BUILD="${1:-$(dirname "$0")/../build}"
CLI="$BUILD/quor_cli"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

NGS=$(freeport)
www $((100 * 1000 * 1000)) small.txt=ok
tls_certs bench.test plain.test
web_up 1024 "keepalive_requests 100000;
  $(tls_server "$NGS")"
dns_up bench.test plain.test
wait_ports "$NGS" || exit 1
quor_mitm
cat "$T/tls/ca.pem" "$T/quor/data/state/mitm/ca.crt" >"$T/both.pem"

N=500
rps() { # host, HTTP version option for curl
  : >"$T/urls"
  for _ in $(seq $N); do echo "url = \"https://$1:$NGS/small.txt\"" >>"$T/urls"; echo 'output = "/dev/null"' >>"$T/urls"; done
  python3 - "$1" <<PY
import subprocess, sys, time
t = time.time()
subprocess.run(["curl", "-s", "$2", "--proxy", "http://127.0.0.1:$HTTPP", "--cacert", "$T/both.pem", "-K", "$T/urls"],
               check=True)
print($N / (time.time() - t))
PY
}
mbps() { # host, HTTP version option for curl; best of 3
  local best=0 v
  for _ in 1 2 3; do
    v=$(curl -s "$2" -o /dev/null --proxy "http://127.0.0.1:$HTTPP" --cacert "$T/both.pem" -w '%{speed_download}' \
      "https://$1:$NGS/big.bin")
    best=$(maxof "$best" "$v / 1e6")
  done
  echo "$best"
}
# The client offers HTTP/2 and HTTP/1.1 (curl's default) or only HTTP/1.1.
mitm_rps=$(rps bench.test --http2); h1_rps=$(rps bench.test --http1.1); plain_rps=$(rps plain.test --http2)
mitm_mb=$(mbps bench.test --http2); h1_mb=$(mbps bench.test --http1.1); plain_mb=$(mbps plain.test --http2)
printf 'requests per second, %d small requests over one client connection\n' $N
printf '  through MITM, HTTP/2 client    %10.1f\n' "$mitm_rps"
printf '  through MITM, HTTP/1.1 client  %10.1f\n' "$h1_rps"
printf '  plain CONNECT                  %10.1f\n' "$plain_rps"
printf '100 MB download (MB/s, best of 3)\n'
printf '  through MITM, HTTP/2 client    %10.1f\n' "$mitm_mb"
printf '  through MITM, HTTP/1.1 client  %10.1f\n' "$h1_mb"
printf '  plain CONNECT                  %10.1f\n' "$plain_mb"
# A new connection per request, one after another, for at most 8 s or $2 requests.
fresh_rps() { # proxy port, CA file, request limit, CONNECT host
  python3 - "$1" "$2" "$3" "$NGS" "$4" <<'PY'
import socket, ssl, sys, time
proxy, ca, limit, port, host = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode()
ctx = ssl.create_default_context(cafile=ca)
done, t = 0, time.time()
while done < limit and time.time() - t < 8:
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert b" 200" in head.split(b"\r\n")[0], head
    tls = ctx.wrap_socket(s, server_hostname="bench.test")
    tls.sendall(b"GET /small.txt HTTP/1.1\r\nHost: bench.test\r\nConnection: close\r\n\r\n")
    body = b""
    while True:
        b = tls.recv(65536)
        if not b:
            break
        body += b
    tls.close()
    assert body.startswith(b"HTTP/1.1 200"), body[:80]
    done += 1
print(done / (time.time() - t))
PY
}
fresh_quor=0; fresh_mitmdump=0
if command -v mitmdump >/dev/null; then
  MD=$(freeport)
  mkdir -p "$T/mitmdump"
  mitmdump -q --listen-host 127.0.0.1 -p "$MD" --set confdir="$T/mitmdump" \
    --set ssl_verify_upstream_trusted_ca="$T/tls/ca.pem" >"$T/mitmdump.log" 2>&1 &
  PIDS+=($!)
  wait_ports "$MD" || { tail "$T/mitmdump.log"; exit 1; }
  for _ in $(seq 100); do [ -s "$T/mitmdump/mitmproxy-ca-cert.pem" ] && break; sleep 0.1; done
  # quor resolves bench.test through its dnsmasq; mitmdump is asked for the
  # address and takes the name from the client's SNI.
  fresh_rps "$HTTPP" "$T/both.pem" 10 bench.test >/dev/null
  fresh_rps "$MD" "$T/mitmdump/mitmproxy-ca-cert.pem" 10 127.0.0.1 >/dev/null
  for _ in 1 2 3; do
    fresh_quor=$(maxof "$fresh_quor" "$(fresh_rps "$HTTPP" "$T/both.pem" 400 bench.test)")
    fresh_mitmdump=$(maxof "$fresh_mitmdump" "$(fresh_rps "$MD" "$T/mitmdump/mitmproxy-ca-cert.pem" 400 127.0.0.1)")
  done
else
  echo "mitmdump missing (Debian package mitmproxy): the per-connection comparison is left out" >&2
  fresh_quor=$(fresh_rps "$HTTPP" "$T/both.pem" 400 bench.test)
fi
printf 'requests per second, a new client connection each (best of 3)\n'
printf '  through quor MITM              %10.1f\n' "$fresh_quor"
printf '  through mitmdump               %10.1f\n' "$fresh_mitmdump"
print_load
printf 'ratios (MITM / plain)\n'
python3 -c "
p = max($plain_rps, 1e-9); q = max($plain_mb, 1e-9)
print(f'  requests/s  HTTP/2 {$mitm_rps / p:.3f}  HTTP/1.1 {$h1_rps / p:.3f}')
print(f'  throughput  HTTP/2 {$mitm_mb / q:.3f}  HTTP/1.1 {$h1_mb / q:.3f}')
m = $fresh_mitmdump
print(f'  new connection per request, quor/mitmdump {$fresh_quor / m if m else 0:.3f}')"
