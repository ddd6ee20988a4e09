# Idle connections for the TUN benchmarks. "serve ADDR..." takes and keeps
# connections on port 7100 of each address (closing those the other end
# closes); "open ADDR N READY" opens N connections to ADDR, 500 at a time,
# each established, then writes READY and keeps them until it ends.
import resource, selectors, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if sys.argv[1] == "serve":
    sel = selectors.DefaultSelector()
    for a in sys.argv[2:]:
        l = socket.create_server((a, 7100), backlog=4096); l.setblocking(False); sel.register(l, selectors.EVENT_READ)
    while True:
        for k, _ in sel.select():
            if k.data == "conn":
                try: gone = not k.fileobj.recv(1)
                except OSError: gone = True
                if gone: sel.unregister(k.fileobj); k.fileobj.close()
                continue
            try: c = k.fileobj.accept()[0]
            except BlockingIOError: continue
            sel.register(c, selectors.EVENT_READ, "conn")
# open ADDR N READY: N connections, 500 at a time, each established; then
# READY is written and they stay open until the process ends.
addr, n, ready = sys.argv[2], int(sys.argv[3]), sys.argv[4]
socks = []
while len(socks) < n:
    batch = []
    for _ in range(min(500, n - len(socks))):
        s = socket.socket(); s.setblocking(False); s.connect_ex((addr, 7100)); batch.append(s)
    sel = selectors.DefaultSelector()
    for s in batch: sel.register(s, selectors.EVENT_WRITE)
    left, deadline = len(batch), time.monotonic() + 60
    while left and time.monotonic() < deadline:
        for k, _ in sel.select(1):
            sel.unregister(k.fileobj); left -= 1
    if left: sys.exit(f"{left} idle connections did not open")
    socks += batch
open(ready, "w").close()
time.sleep(3600)
