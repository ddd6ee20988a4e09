# Sourced by the namespace tests after lib/netns_lock.sh: a client namespace
# joined by a veth pair to a server namespace, removed again with only what
# the test itself made, and quor started in the client namespace.

NETNS_MADE=()
# netns_pair CNS SNS VETH_C VETH_S NET: namespaces CNS and SNS, loopback up
# in both, joined by VETH_C (NET.2/24, in CNS) and VETH_S (NET.1/24, in SNS).
# C and S run a command in CNS and in SNS.
netns_pair() {
  local ns
  for ns in "$1" "$2"; do
    ip netns add "$ns" || { echo "FAIL cannot create namespace $ns"; exit 1; }
    NETNS_MADE+=("$ns")
  done
  ip link add "$3" type veth peer name "$4" || { echo "FAIL cannot create veth $3"; exit 1; }
  ip link set "$3" netns "$1"
  ip link set "$4" netns "$2"
  ip -n "$1" link set lo up
  ip -n "$2" link set lo up
  ip -n "$1" addr add "$5.2/24" dev "$3"
  ip -n "$1" link set "$3" up
  ip -n "$2" addr add "$5.1/24" dev "$4"
  ip -n "$2" link set "$4" up
  NETNS_C=$1
  NETNS_S=$2
}
C() { ip netns exec "$NETNS_C" "$@"; }
S() { ip netns exec "$NETNS_S" "$@"; }

# netns_resolver ADDR: the resolver file ip-netns-exec binds over
# /etc/resolv.conf in the client namespace names ADDR.
netns_resolver() {
  mkdir -p "/etc/netns/$NETNS_C"
  printf 'nameserver %s\n' "$1" >"/etc/netns/$NETNS_C/resolv.conf"
}

# netns_remove: ends whatever still runs in the namespaces netns_pair made
# (servers started through a wrapper can outlive the pid the test holds),
# then deletes them and their /etc/netns folders. Never touches others.
netns_remove() {
  local ns
  for ns in "${NETNS_MADE[@]}"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${NETNS_MADE[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  NETNS_MADE=()
}

# netns_workdir: the test's temporary folder $work, and on exit quor ($pid)
# and the servers in spids ended, the namespaces removed, $work deleted.
netns_workdir() {
  work=$(mktemp -d)
  pid=""
  spids=()
  trap netns_workdir_cleanup EXIT
}
netns_workdir_cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for p in "${spids[@]}"; do kill "$p" 2>/dev/null; done
  netns_remove
  rm -rf "$work"
}

# netns_quor_start [PROFILE]: $cli in the client namespace with
# $work/profile.conf or PROFILE and the control socket $work/run/quor/ctl.sock;
# pid is its pid, log its output ($work/log.N for the Nth start). Waits for
# "quor started"; the test's fail reports an exit or a time-out.
netns_run=0
netns_quor_start() {
  netns_run=$((netns_run + 1))
  log="$work/log.$netns_run"
  QUOR_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" ip netns exec "$NETNS_C" "$cli" \
    -c "${1:-$work/profile.conf}" --ctl ctl.sock >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "quor started" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "quor exited at start-up"
    sleep 0.1
  done
  fail "quor did not start"
}
