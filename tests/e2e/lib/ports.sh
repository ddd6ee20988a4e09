# Sourced by whole-process tests. A loopback port free for both TCP and UDP,
# taken outside the kernel's ephemeral range so that other tests' outgoing
# connections cannot grab it between choosing and binding.
# free_port [N]: the first of N consecutive such ports (1 by default), for a
# server listening on a port range; any other word (tcp, udp) asks for one.
free_port() {
  local n=1
  case "${1:-}" in '' | *[!0-9]*) ;; *) n=$1 ;; esac
  python3 - "$n" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
pool = [p for p in range(10000, 65000 - n) if not any(lo <= q <= hi for q in (p, p + n - 1))] or \
    list(range(10000, 65000 - n))

def free(p):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            return False
        finally:
            s.close()
    return True

for _ in range(500):
    p = random.choice(pool)
    if all(free(q) for q in range(p, p + n)):
        print(p)
        break
PY
}
