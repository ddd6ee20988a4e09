#!/usr/bin/env python3
"""A server that speaks first, and a client that only listens.

  server_first.py banner PORT DELAY   on 127.0.0.1:PORT sends each connection
                                      a greeting line after DELAY seconds,
                                      then reads it until its end
  server_first.py listen MIX PORT SECS
                                      connects to 127.0.0.1:PORT through the
                                      SOCKS5 listener on MIX, sends nothing,
                                      and prints the first line it receives
                                      within SECS seconds (exit 1 without one)
"""
import socket
import struct
import sys
import threading
import time

GREETING = b"220 quor-test ESMTP ready\r\n"


def serve(c, delay):
    try:
        time.sleep(delay)
        c.sendall(GREETING)
        while c.recv(65536):
            pass
    except OSError:
        pass
    finally:
        c.close()


def banner(port, delay):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, delay), daemon=True).start()


def listen(mix, port, secs):
    s = socket.create_connection(("127.0.0.1", mix), timeout=secs)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        sys.exit(1)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    r = b""
    while len(r) < 10:
        d = s.recv(10 - len(r))
        if not d:
            sys.exit(1)
        r += d
    if r[1] != 0:
        sys.exit(1)
    line = b""
    deadline = time.monotonic() + secs
    try:
        while b"\n" not in line and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            d = s.recv(4096)
            if not d:
                break
            line += d
    except OSError:
        pass
    if b"\n" not in line:
        sys.exit(1)
    print(line.split(b"\n")[0].decode().rstrip("\r"))


if __name__ == "__main__":
    if sys.argv[1] == "banner":
        banner(int(sys.argv[2]), float(sys.argv[3]))
    else:
        listen(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
