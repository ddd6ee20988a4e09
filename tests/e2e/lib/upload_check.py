#!/usr/bin/env python3
"""An upload through quor's SOCKS5 listener, checked by its sha256.

  upload_check.py sink PORT SIZE   reads SIZE bytes of each connection on
                                   127.0.0.1:PORT and answers their sha256
                                   (a proxy protocol may carry no end of
                                   upload, so the size ends it)
  upload_check.py send MIX PORT FILE
                                   sends FILE to the sink on PORT through
                                   the SOCKS5 listener on MIX and prints the
                                   answer
"""
import hashlib
import socket
import struct
import sys


def sink(port, size):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4)
    while True:
        c, _ = s.accept()
        h, n = hashlib.sha256(), 0
        while n < size:
            d = c.recv(min(65536, size - n))
            if not d:
                break
            h.update(d)
            n += len(d)
        c.sendall(h.hexdigest().encode())
        c.close()


def send(mix, port, path):
    s = socket.create_connection(("127.0.0.1", mix), timeout=60)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    s.sendall(open(path, "rb").read())
    out = b""
    while len(out) < 64:
        d = s.recv(4096)
        if not d:
            break
        out += d
    print(out.decode())


if __name__ == "__main__":
    if sys.argv[1] == "sink":
        sink(int(sys.argv[2]), int(sys.argv[3]))
    else:
        send(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
