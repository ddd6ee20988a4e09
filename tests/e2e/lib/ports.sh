# Sourced by whole-process tests. A loopback port free for both TCP and UDP,
# taken outside the kernel's ephemeral range so that other tests' outgoing
# connections cannot grab it between choosing and binding.
free_port() {
  python3 - <<'PY'
import random, socket
lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
pool = [p for p in range(10000, 65000) if not lo <= p <= hi] or list(range(10000, 65000))
for _ in range(500):
    p = random.choice(pool)
    ok = True
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            ok = False
        finally:
            s.close()
    if ok:
        print(p)
        break
PY
}
