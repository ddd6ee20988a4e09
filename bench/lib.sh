# Sourced by the shell benchmarks (after `set -u` and setting CLI, the
# quor_cli under test). The whole-process tests' harness gives the private
# folder $T, background peers in PIDS stopped on exit (only those), freeport,
# waitport, tls_certs and fixture_port; this adds what the benchmarks share
# around them: tools, test servers, nginx, quor processes with a profile, the
# ss-server baseline, core pinning and best-of-N timing.
# shellcheck shell=bash disable=SC2034  # the variables set here are the benchmarks'
BENCH_LIB="$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib"
# shellcheck source=tests/e2e/lib/harness.sh
source "$BENCH_LIB/harness.sh"
# shellcheck source=tests/e2e/lib/peers.sh
source "$BENCH_LIB/peers.sh"
HZ=$(getconf CLK_TCK)

# need TOOL...: each on PATH, or the benchmark stops.
need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$t missing"; exit 1; }
  done
}

# wait_ports PORT...: each takes TCP connections within 20 s, or says which
# did not.
wait_ports() {
  local p
  for p in "$@"; do
    waitport "$p" 20 || { echo "port $p never opened" >&2; return 1; }
  done
}

# fixture_bin NAME: FIX is the test server NAME built beside $CLI.
fixture_bin() {
  FIX="$(dirname "$CLI")/fixtures/$1"
  [ -x "$FIX" ] || { echo "$1 not built at $FIX"; exit 1; }
}
# fixture_up NAME ARGS...: $FIX with ARGS, its output in $T/NAME.out and
# errors in $T/NAME.log; FPORT is the port it says it listens on.
fixture_up() {
  local name=$1
  shift
  "$FIX" "$@" >"$T/$name.out" 2>"$T/$name.log" &
  PIDS+=($!)
  FPORT=$(fixture_port "$name") || { echo "$(basename "$FIX") did not start"; cat "$T/$name.log"; exit 1; }
}

# www BYTES [FILE=LINE...]: $T/www for nginx's unprivileged workers, with
# big.bin of BYTES random bytes (none for 0) and one-line files.
www() {
  local f
  mkdir -p "$T/www"
  chmod 755 "$T" "$T/www"
  [ "$1" -gt 0 ] && head -c "$1" /dev/urandom >"$T/www/big.bin"
  shift
  for f in "$@"; do echo "${f#*=}" >"$T/www/${f%%=*}"; done
  chmod 644 "$T/www"/*
}
# web_up CONNECTIONS [HTTP_LINES [PREFIX...]]: nginx serving $T/www on WEB
# and whatever servers HTTP_LINES add, run under PREFIX (say taskset);
# waits for WEB.
web_up() {
  local conns=$1 http=${2:-}
  shift $(($# < 2 ? $# : 2))
  WEB=$(freeport)
  mkdir -p "$T/nginx"
  cat >"$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections $conns; }
http {
  access_log off;
  sendfile on;
  $http
  server { listen 127.0.0.1:$WEB; root $T/www; }
}
CONF
  "$@" nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  wait_ports "$WEB" || exit 1
}

# tls_server PORT [LINES]: an nginx server block over TLS on PORT serving
# $T/www with tls_certs' certificate.
tls_server() {
  cat <<CONF
server {
    listen 127.0.0.1:$1 ssl;
    ${2:-}
    ssl_certificate $T/tls/server.pem;
    ssl_certificate_key $T/tls/server.key;
    root $T/www;
  }
CONF
}

# profile LISTEN PROXY [MORE]: a profile with the listener line LISTEN whose
# FINAL is the entry PROXY names p (DIRECT where PROXY is empty), MORE lines
# or sections after [General]; tests stay on loopback, DNS on dns_up's
# dnsmasq if there is one.
profile() {
  local final=DIRECT
  [ -n "$2" ] && final=p
  cat <<CONF
[General]
$1
proxy-test-url = http://127.0.0.1:$WEB/
internet-test-url = http://127.0.0.1:$WEB/
dns-server = 127.0.0.1${DNSQ:+:$DNSQ}
loglevel = warn
${3:-}
[Proxy]
$2
[Rule]
FINAL,$final
CONF
}
# quor_up NAME PROFILE [PREFIX...]: $CLI under PREFIX with PROFILE in
# $T/NAME/quor.conf, its own data folder, output in $T/NAME/quor.out; PID in
# QPID.
quor_up() {
  local name=$1 conf=$2
  shift 2
  mkdir -p "$T/$name"
  printf '%s\n' "$conf" >"$T/$name/quor.conf"
  QUOR_DATA_DIR="$T/$name/data" "$@" "$CLI" -c "$T/$name/quor.conf" >"$T/$name/quor.out" 2>&1 &
  QPID=$!
  PIDS+=("$QPID")
}
# quor_wait NAME PORT: the quor NAME listens on PORT, or its output is shown
# and the benchmark stops.
quor_wait() {
  wait_ports "$2" || { tail -n 20 "$T/$1/quor.out"; exit 1; }
}
# quor_client NAME PROXY [GENERAL_LINES]: a quor going through PROXY, its
# mixed listener on MIX; waits for it.
quor_client() {
  MIX=$(freeport)
  quor_up "$1" "$(profile "mixed-listen = 127.0.0.1:$MIX" "$2" "${3:-}")"
  quor_wait "$1" "$MIX"
}
# quor_socks PORT PROXY: a quor pinned to CCLI (pin_cores) going through
# PROXY, its SOCKS5 listener on PORT, trusting tls_certs' CA; PID in QPID.
quor_socks() {
  quor_up "quor-$1" "$(profile "socks-listen = 127.0.0.1:$1" "$2" "ca-file = $T/tls/ca.pem")" taskset -c "$CCLI"
}
# quor_mitm [SECTIONS]: a quor decrypting bench.test:$NGS behind its HTTP
# listener on HTTPP, resolving through dns_up, with SECTIONS; waits for the
# listener and its MITM CA, $T/quor/data/state/mitm/ca.crt.
quor_mitm() {
  HTTPP=$(freeport)
  quor_up quor "$(profile "http-listen = 127.0.0.1:$HTTPP" "" "ca-file = $T/tls/ca.pem
[MITM]
hostname = bench.test:$NGS
${1:-}")"
  quor_wait quor "$HTTPP"
  for _ in $(seq 50); do [ -s "$T/quor/data/state/mitm/ca.crt" ] && break; sleep 0.1; done
}
# ss_baseline: ss-server with aes-128-gcm on SSP and a quor Shadowsocks
# client to it, its mixed listener on SS.
ss_baseline() {
  SSP=$(freeport)
  ss-server -s 127.0.0.1 -p "$SSP" -k bench-pw -m aes-128-gcm >/dev/null 2>&1 &
  PIDS+=($!)
  wait_ports "$SSP" || exit 1
  quor_client ss "p = ss, 127.0.0.1, $SSP, cipher=aes-128-gcm, password=bench-pw, udp=false"
  SS=$MIX
}

# v2ray_vless_up: Debian's v2ray as a VLESS server (GOMAXPROCS=1, on CSRV)
# with tls_certs' certificate, over TLS on VLT and over WebSocket in TLS
# (path /vl) on VLW, for the user UUID, and v2ray's own client to each
# (GOMAXPROCS=1, on CCLI) with its SOCKS5 listener on V2S and V2W; the pids
# in SPID, V2PID and V2WPID. Set those ports and pin_cores first.
UUID=5e0c7a1d-92b4-4c6f-8d3e-a1f0b2c4d6e8
v2ray_vless_up() {
  local tls="\"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"$T/tls/server.pem\", \"keyFile\": \"$T/tls/server.key\"}]}"
  cat >"$T/v2ray-server.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $VLT, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
   "streamSettings": {"network": "tcp", "security": "tls", $tls}},
  {"listen": "127.0.0.1", "port": $VLW, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
   "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/vl"}, $tls}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray_vless_client "$T/v2ray-client.json" "$V2S" "$VLT" tcp
  v2ray_vless_client "$T/v2ray-client-ws.json" "$V2W" "$VLW" ws
  GOMAXPROCS=1 taskset -c "$CSRV" v2ray -config "$T/v2ray-server.json" >"$T/v2ray-server.log" 2>&1 &
  SPID=$!
  PIDS+=("$SPID")
  GOMAXPROCS=1 taskset -c "$CCLI" v2ray -config "$T/v2ray-client.json" >"$T/v2ray-client.log" 2>&1 &
  V2PID=$!
  PIDS+=("$V2PID")
  GOMAXPROCS=1 taskset -c "$CCLI" v2ray -config "$T/v2ray-client-ws.json" >"$T/v2ray-client-ws.log" 2>&1 &
  V2WPID=$!
  PIDS+=("$V2WPID")
}
# v2ray_vless_client FILE SOCKS_PORT SERVER_PORT NETWORK: a v2ray client
# profile to the VLESS server of v2ray_vless_up.
v2ray_vless_client() {
  local ws=""
  [ "$4" = ws ] && ws='"wsSettings": {"path": "/vl"},'
  cat >"$1" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $2, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $3, "users": [{"id": "$UUID", "encryption": "none"}]}]},
   "streamSettings": {"network": "$4", "security": "tls", $ws
     "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}}}]}
JSON
}

# pin_cores: CCLI for the client under test, CSRV for the servers, CCURL for
# curl, among the cores this script may run on (taskset -c 12-14 bench/...);
# distinct where it has three cores or more. BENCH_CORES="A B C" names the
# three cores instead, on a machine whose low cores are busy.
pin_cores() {
  local cpus n
  read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  n=${#cpus[@]}
  CCLI=${cpus[$((1 % n))]}; CSRV=${cpus[$((2 % n))]}; CCURL=${cpus[$((3 % n))]}
  if [ -n "${BENCH_CORES:-}" ]; then
    read -r CCLI CSRV CCURL <<<"$BENCH_CORES"
  fi
}

# download_secs SOCKS_PORT [URL]: seconds of one download of URL (big.bin).
download_secs() {
  curl -s --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}' "${2:-http://127.0.0.1:$WEB/big.bin}"
}
# best_download SOCKS_PORT [URL]: the least seconds of three downloads.
best_download() {
  local best="" t
  for _ in 1 2 3; do
    t=$(download_secs "$@")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
  done
  echo "$best"
}
# cpu_ticks PID: its user and system time so far, in 1/HZ seconds.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# curl_cpu PID CURL_ARGS...: "bytes/s cpu-seconds" of one download by curl
# pinned to CCURL, the CPU of the process PID (a client) or, with PID 0, of
# curl itself.
curl_cpu() {
  local pid=$1
  shift
  python3 - "$pid" "$HZ" "$CCURL" "$@" <<'PY'
import os, subprocess, sys
pid, hz, core, args = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def cpu(p):
    f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / hz
c0 = cpu(pid) if pid else 0
p = subprocess.Popen(["taskset", "-c", core, "curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}"] + args,
                     stdout=subprocess.PIPE)
out = p.stdout.read()
_, status, ru = os.wait4(p.pid, 0)
c = cpu(pid) - c0 if pid else ru.ru_utime + ru.ru_stime
print(float(out or 0), c)
PY
}
# better "SPEED CPU" "SPEED CPU": the higher speed and the lower CPU.
better() { python3 -c "a, b = '$1'.split(), '$2'.split(); print(max(float(a[0]), float(b[0])), min(float(a[1]), float(b[1])))"; }
maxof() { python3 -c "print(max($1, $2))"; }

# conns_per_second SOCKS_PORT: 300 SOCKS5 connections one after another,
# each one HTTP fetch of small.txt from WEB.
conns_per_second() {
  python3 - "$1" "$WEB" <<'PY'
import socket, struct, sys, time
socks, web = int(sys.argv[1]), int(sys.argv[2])
n, t0 = 300, time.time()
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", socks))
    c.sendall(b"\x05\x01\x00"); c.recv(2)
    c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", web)); c.recv(10)
    c.sendall(b"GET /small.txt HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
    while c.recv(65536):
        pass
    c.close()
print("%.1f" % (n / (time.time() - t0)))
PY
}

# dns_up NAME...: dnsmasq on DNSQ answering 127.0.0.1 for each NAME.
dns_up() {
  local n args=()
  DNSQ=$(freeport)
  for n in "$@"; do args+=("--address=/$n/127.0.0.1"); done
  dnsmasq --no-daemon --no-resolv --no-hosts -C /dev/null -u root --port="$DNSQ" --listen-address=127.0.0.1 \
    --bind-interfaces "${args[@]}" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_ports "$DNSQ" || exit 1
}

print_load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
