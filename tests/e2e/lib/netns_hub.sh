# Sourced by the group tests after lib/netns_lock.sh and their need_tools:
# quor and curl in a client namespace $C joined by veth pairs to server
# namespaces, each with microsocks on its link and a web server on
# 10.250.0.1 (lib/group_web.py). T, PIDS, ok/bad, die, and a cleanup that
# deletes only the namespaces hub_namespaces made.
PY=/usr/bin/python3
HUB_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
T=$(mktemp -d)
chmod 755 "$T"
QPID=""; PIDS=(); HUB_NS=()
fail=0
ok() { echo "ok $1"; }
bad() { echo "FAIL $1"; fail=1; }
cleanup() {
  [ -n "$QPID" ] && kill "$QPID" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${HUB_NS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$T"
}
trap cleanup EXIT
die() { echo "FAIL $*"; [ -f "$T/quor.out" ] && tail -30 "$T/quor.out"; exit 1; }

# hub_namespaces C NS...: the client namespace C and the server ones,
# loopback up in each.
hub_namespaces() {
  C=$1
  local ns
  for ns in "$@"; do
    ip netns add "$ns" || die "cannot create namespace $ns"
    HUB_NS+=("$ns")
    ip netns exec "$ns" ip link set lo up
  done
}

# hub_side NS VETH_C VETH_S SUBNET NAME HOSTS [DELAY_MS]: NS joined to $C by
# VETH_C (SUBNET.1) and VETH_S (SUBNET.2); in NS the web server NAME (its log
# $T/webNAME.log) answering for the names HOSTS, and microsocks on
# SUBNET.2:1080 (pid SOCKSNAME). DELAY_MS delays the link with netem or,
# without netem in the kernel, the web server's answers.
hub_side() {
  ip link add "$2" type veth peer name "$3" || die "veth"
  ip link set "$2" netns "$C"; ip link set "$3" netns "$1"
  ip netns exec "$C" ip addr add "$4.1/24" dev "$2"; ip netns exec "$C" ip link set "$2" up
  ip netns exec "$1" ip addr add "$4.2/24" dev "$3"; ip netns exec "$1" ip link set "$3" up
  local serverDelay=0
  if [ -n "${7:-}" ]; then
    ip netns exec "$C" tc qdisc add dev "$2" root netem delay "$7ms" 2>/dev/null || serverDelay=$7
  fi
  # The web server's address exists only inside each server namespace.
  ip netns exec "$1" ip addr add 10.250.0.1/32 dev lo
  mkdir -p "/etc/netns/$1"
  echo "10.250.0.1 $6" >"/etc/netns/$1/hosts"
  ip netns exec "$1" "$PY" "$HUB_LIB/group_web.py" "$5" "$serverDelay" >"$T/web$5.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$1" microsocks -i "$4.2" -p 1080 >/dev/null 2>&1 &
  PIDS+=($!)
  eval "SOCKS$5=\$!"
}

# hub_wait_web NS...: waits for the web server in each NS.
hub_wait_web() {
  local ns
  for ns in "$@"; do
    for _ in $(seq 50); do ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/10.250.0.1/80' 2>/dev/null && break; sleep 0.1; done
  done
}

# hub_port: a free loopback port in $C.
hub_port() {
  ip netns exec "$C" $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# hub_profile SECTIONS: $T/quor.conf with a mixed listener on $MIX (hub_port)
# and the test URLs on the web servers, then SECTIONS.
hub_profile() {
  MIX=$(hub_port)
  cat >"$T/quor.conf" <<CONF
[General]
loglevel = debug
mixed-listen = 127.0.0.1:$MIX
dns-server = 127.0.0.1:9
proxy-test-url = http://10.250.0.1/gen
internet-test-url = http://10.250.0.1/gen

$1
CONF
}

# log_wait TEXT [SECONDS]: quor's output holds TEXT (waits 10 s or SECONDS).
log_wait() {
  for _ in $(seq $((${2:-10} * 10))); do grep -qF -- "$1" "$T/quor.out" && return 0; sleep 0.1; done
  return 1
}
# get CURL_ARGS...: curl in $C through quor's mixed listener, at most
# $GET_SECS (10) seconds.
get() { ip netns exec "$C" curl -s --max-time "${GET_SECS:-10}" --proxy "socks5h://127.0.0.1:$MIX" "$@"; }
