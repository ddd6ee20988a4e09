# A small client of quor's control channel for whole-process tests: frames of
# a 4-byte little-endian length and a JSON document over a Unix socket.
import json
import socket
import struct
import time


class Ctl:
    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.events = []
        self.next_id = 1

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, doc):
        text = json.dumps(doc).encode()
        self.sock.sendall(struct.pack("<I", len(text)) + text)

    def recv(self, timeout=5.0):
        """The next frame as a document; None when the server closed."""
        deadline = time.time() + timeout
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack("<I", self.buf[:4])[0]
                if len(self.buf) >= 4 + n:
                    doc = json.loads(self.buf[4:4 + n])
                    self.buf = self.buf[4 + n:]
                    return doc
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no frame")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self.buf += chunk

    def call(self, method, params=None, timeout=10.0):
        """Sends a request and answers its reply; events seen meanwhile are kept."""
        rid = self.next_id
        self.next_id += 1
        doc = {"id": rid, "method": method}
        if params is not None:
            doc["params"] = params
        self.send(doc)
        deadline = time.time() + timeout
        while True:
            f = self.recv(max(0.1, deadline - time.time()))
            if f is None:
                raise ConnectionError("closed while waiting for " + method)
            if "event" in f:
                self.events.append(f)
                continue
            if f.get("id") == rid:
                return f

    def event(self, name, timeout=5.0):
        for i, e in enumerate(self.events):
            if e["event"] == name:
                return self.events.pop(i)
        deadline = time.time() + timeout
        while True:
            f = self.recv(max(0.1, deadline - time.time()))
            if f is None:
                raise ConnectionError("closed while waiting for event " + name)
            if f.get("event") == name:
                return f
            if "event" in f:
                self.events.append(f)

    def close(self):
        self.sock.close()


if __name__ == "__main__":
    # ctl_client.py SOCKET METHOD [PARAMS]: one call from a shell test; prints
    # the reply's data as JSON with sorted keys, or "error CODE MESSAGE".
    import sys
    c = Ctl(sys.argv[1])
    c.recv()
    r = c.call(sys.argv[2], json.loads(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None, 30)
    if r["ok"]:
        print(json.dumps(r["data"], sort_keys=True, ensure_ascii=False))
    else:
        print("error %s %s" % (r["error"]["code"], r["error"]["message"]))
