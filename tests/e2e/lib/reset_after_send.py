#!/usr/bin/env python3
"""A server that sends its last bytes and then resets, and clients that
upload without pause while they take the download slowly.

  reset_after_send.py server PORT SIZE
      on 127.0.0.1:PORT reads each connection without end, sends it SIZE
      bytes, and once they have left its socket resets it 2 ms later
  reset_after_send.py clients MIX PORT COUNT PARALLEL [HOST]
      COUNT connections (PARALLEL at a time) through the SOCKS5 listener on
      MIX to 127.0.0.1:PORT, or to HOST:PORT by name; prints one line per
      connection: the bytes received in order and how the download ended
      (eof, reset, timeout, or "wrong" at the first byte that is not
      i % 251)
"""
import fcntl
import socket
import struct
import sys
import termios
import threading
import time


def drain(c):
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass


def serve(c, size):
    try:
        threading.Thread(target=drain, args=(c,), daemon=True).start()
        c.sendall(bytes(i % 251 for i in range(size)))
        # Everything sent is in the proxy's socket before the reset.
        for _ in range(2000):
            if struct.unpack("i", fcntl.ioctl(c, termios.TIOCOUTQ, b"\0\0\0\0"))[0] == 0:
                break
            time.sleep(0.005)
        time.sleep(0.002)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    c.close()


def server(port, size):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, size), daemon=True).start()


def upload(s, stop):
    chunk = b"u" * 8192
    try:
        while not stop.is_set():
            s.send(chunk)
    except OSError:
        pass


def one(mix, port, out, i, host=None):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.settimeout(30)
    got, end = 0, "timeout"
    stop = threading.Event()
    try:
        s.connect(("127.0.0.1", mix))
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
        if host:
            addr = b"\x03" + bytes([len(host)]) + host.encode()
        else:
            addr = b"\x01" + socket.inet_aton("127.0.0.1")
        s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", port))
        r = b""
        while len(r) < 10:
            d = s.recv(10 - len(r))
            if not d:
                raise ConnectionError
            r += d
        t = threading.Thread(target=upload, args=(s, stop), daemon=True)
        t.start()
        # A slow reader: the download waits in the proxy when the reset comes.
        while True:
            d = s.recv(4096)
            if not d:
                end = "eof"
                break
            if d != bytes((got + k) % 251 for k in range(len(d))):
                end = "wrong"
                break
            got += len(d)
            time.sleep(0.001)
    except ConnectionResetError:
        end = "reset"
    except OSError:
        pass
    stop.set()
    s.close()
    out[i] = f"{got} {end}"


def clients(mix, port, count, parallel, host=None):
    out = [""] * count
    for start in range(0, count, parallel):
        ts = [threading.Thread(target=one, args=(mix, port, out, i, host))
              for i in range(start, min(count, start + parallel))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    print("\n".join(out))


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(int(sys.argv[2]), int(sys.argv[3]))
    else:
        clients(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                sys.argv[6] if len(sys.argv) > 6 else None)
