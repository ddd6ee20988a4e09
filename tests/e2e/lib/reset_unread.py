#!/usr/bin/env python3
"""A server that fills each connection and then resets it, and clients that
never read.

  reset_unread.py server ADDR PORT
      on ADDR:PORT sends each connection what its socket takes in 2 s (the
      client reads nothing), then resets it
  reset_unread.py clients ADDR PORT COUNT DEADLINE
      COUNT connections at once to ADDR:PORT, none of them ever read; prints
      one line per connection: "reset S" once its socket was reset, S seconds
      after the connect, or "open" when DEADLINE seconds passed without
"""
import socket
import struct
import sys
import threading
import time

TCP_CLOSE = 7


def serve(c):
    c.setblocking(False)
    end = time.time() + 2
    chunk = b"d" * 65536
    while time.time() < end:
        try:
            c.send(chunk)
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            break
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def server(addr, port):
    s = socket.create_server((addr, port), backlog=64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def one(addr, port, deadline, out, i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    start = time.time()
    try:
        s.connect((addr, port))
    except OSError as e:
        out[i] = "connect failed: %s" % e
        return
    # The socket's state, read without taking any of its bytes.
    while time.time() - start < deadline:
        if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE:
            out[i] = "reset %.1f" % (time.time() - start)
            break
        time.sleep(0.2)
    else:
        out[i] = "open"
    s.close()


def clients(addr, port, count, deadline):
    out = [""] * count
    ts = [threading.Thread(target=one, args=(addr, port, deadline, out, i)) for i in range(count)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("\n".join(out))


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2], int(sys.argv[3]))
    else:
        clients(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
