# Sourced by whole-process tests. A loopback port free for both TCP and UDP,
# taken outside the kernel's ephemeral range so that other tests' outgoing
# connections cannot grab it between choosing and binding. A port handed out
# is kept from every other test for ten minutes (a mark under
# ${TMPDIR:-/tmp}/quor-test-ports), so two tests running side by side never
# get the same port and one's server never answers for the other's.
# free_port [N]: the first of N consecutive such ports (1 by default), for a
# server listening on a port range; any other word (tcp, udp) asks for one.
free_port() {
  local n=1
  case "${1:-}" in '' | *[!0-9]*) ;; *) n=$1 ;; esac
  python3 - "$n" <<'PY'
import os, random, socket, sys, time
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

marks = os.path.join(os.environ.get("TMPDIR") or "/tmp", "quor-test-ports")
os.makedirs(marks, exist_ok=True)

def take(p):
    mark = os.path.join(marks, str(p))
    try:
        os.mkdir(mark)
        return True
    except FileExistsError:
        pass
    try:
        if time.time() - os.stat(mark).st_mtime < 600:
            return False
        os.utime(mark)  # a stale mark: the port's test is long gone
        return True
    except OSError:
        return False

for _ in range(500):
    p = random.choice(pool)
    if all(free(q) for q in range(p, p + n)) and take(p):
        for q in range(p + 1, p + n):
            take(q)
        print(p)
        break
PY
}
