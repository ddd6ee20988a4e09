#!/usr/bin/env python3
"""An independent Shadowsocks 2022 client for tests, written from the
protocol's published definition: AEAD from python3-cryptography, BLAKE3
key derivation from the b3sum program, HChaCha20 in plain Python.

  ss2022_peer.py tcp METHOD PSK_B64 HOST PORT TARGET_HOST TARGET_PORT PAYLOAD_FILE
      sends the payload as the request's initial data, writes the decrypted
      response stream to stdout until the server closes.
      Options (env): SS_TS the timestamp itself (default: now),
      SS_TS_OFFSET seconds added to the timestamp,
      SS_SALT_HEX fixed request salt, SS_SEND_TWICE=1 sends the captured
      request again on a second connection (replay) and reports its outcome,
      SS_UPLOAD_END=clean or cut sends one more chunk, whole or cut short,
      and closes at once without reading.
  ss2022_peer.py udp METHOD PSK_B64 HOST PORT TARGET_HOST TARGET_PORT PAYLOAD_HEX
      sends one packet, prints the reply's packet id, source and payload hex.
      SS_TS, SS_TS_OFFSET and SS_PACKET_ID change the timestamp and packet id.
"""
import base64
import os
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

CONTEXT = "shadowsocks 2022 session subkey"
METHODS = {
    "2022-blake3-aes-128-gcm": (16, "aes"),
    "2022-blake3-aes-256-gcm": (32, "aes"),
    "2022-blake3-chacha20-poly1305": (32, "chacha"),
}


def derive(material, length):
    out = subprocess.run(["b3sum", "--derive-key", CONTEXT, "--length", str(length), "--raw", "-"],
                         input=material, capture_output=True, check=True)
    return out.stdout


def aead(family, key):
    return AESGCM(key) if family == "aes" else ChaCha20Poly1305(key)


class Counter:
    def __init__(self, cipher):
        self.cipher = cipher
        self.n = 0

    def nonce(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v

    def seal(self, data):
        return self.cipher.encrypt(self.nonce(), data, None)

    def open(self, data):
        return self.cipher.decrypt(self.nonce(), data, None)


def socks_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        pass
    try:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    except OSError:
        pass
    h = host.encode()
    return b"\x03" + bytes([len(h)]) + h + struct.pack(">H", port)


def read_socks_addr(b):
    t = b[0]
    if t == 1:
        return socket.inet_ntop(socket.AF_INET, b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    n = b[1]
    return b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0], 4 + n


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf


# ---- XChaCha20-Poly1305 (HChaCha20 subkey, then ChaCha20-Poly1305) ----
def _rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def _qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = _rotl(x[b] ^ x[c], 7)


def hchacha20(key, nonce16):
    x = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    x += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _qr(x, 0, 4, 8, 12); _qr(x, 1, 5, 9, 13); _qr(x, 2, 6, 10, 14); _qr(x, 3, 7, 11, 15)
        _qr(x, 0, 5, 10, 15); _qr(x, 1, 6, 11, 12); _qr(x, 2, 7, 8, 13); _qr(x, 3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


def xchacha_seal(key, nonce24, data):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce24[16:], data, None)


def xchacha_open(key, nonce24, data):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0" * 4 + nonce24[16:], data, None)


def aes_block(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


def timestamp():
    base = int(os.environ["SS_TS"]) if os.environ.get("SS_TS") else int(time.time())
    return base + int(os.environ.get("SS_TS_OFFSET", "0"))


# ---- TCP ----
def build_request(psk, klen, family, host, port, payload, salt, ts):
    enc = Counter(aead(family, derive(psk + salt, klen)))
    var = socks_addr(host, port) + struct.pack(">H", 0) + payload
    fixed = b"\x00" + struct.pack(">QH", ts, len(var))
    return salt + enc.seal(fixed) + enc.seal(var), enc


def read_response(s, psk, klen, family, req_salt):
    salt = recv_exact(s, klen)
    if salt is None:
        return None
    dec = Counter(aead(family, derive(psk + salt, klen)))
    hdr = dec.open(recv_exact(s, 1 + 8 + klen + 2 + 16))
    if hdr[0] != 1 or hdr[9:9 + klen] != req_salt:
        raise SystemExit("bad response header")
    (n,) = struct.unpack(">H", hdr[9 + klen:])
    out = dec.open(recv_exact(s, n + 16))
    while True:
        lb = recv_exact(s, 2 + 16)
        if lb is None:
            return out
        (n,) = struct.unpack(">H", dec.open(lb))
        out += dec.open(recv_exact(s, n + 16))


def run_tcp(method, psk, host, port, thost, tport, payload):
    klen, family = METHODS[method]
    salt = bytes.fromhex(os.environ["SS_SALT_HEX"]) if os.environ.get("SS_SALT_HEX") else os.urandom(klen)
    ts = timestamp()
    req, enc = build_request(psk, klen, family, thost, tport, payload, salt, ts)
    end = os.environ.get("SS_UPLOAD_END")
    if end:
        # One more chunk, whole ("clean") or cut short ("cut"), then the
        # connection closes without waiting for an answer.
        more = b"upload tail"
        chunk = enc.seal(struct.pack(">H", len(more))) + enc.seal(more)
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(req + (chunk if end == "clean" else chunk[:-5]))
        s.close()
        return
    rounds = 2 if os.environ.get("SS_SEND_TWICE") == "1" else 1
    for i in range(rounds):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(req)
        try:
            body = read_response(s, psk, klen, family, salt)
        except (ConnectionResetError, TypeError):
            body = None
        s.close()
        if rounds == 2:
            print("round%d:%s" % (i + 1, "closed" if body is None else body.hex()))
        elif body is None:
            sys.exit(3)
        else:
            sys.stdout.buffer.write(body)


# ---- UDP ----
def run_udp(method, psk, host, port, thost, tport, payload):
    klen, family = METHODS[method]
    sid = int.from_bytes(os.urandom(8), "big")
    pid = int(os.environ.get("SS_PACKET_ID", "0"))
    ts = timestamp()
    body = b"\x00" + struct.pack(">QH", ts, 0) + socks_addr(thost, tport) + payload
    if family == "aes":
        header = struct.pack(">QQ", sid, pid)
        sub = derive(psk + struct.pack(">Q", sid), klen)
        packet = aes_block(psk, header) + AESGCM(sub).encrypt(header[4:], body, None)
    else:
        nonce = os.urandom(24)
        packet = nonce + xchacha_seal(psk, nonce, struct.pack(">QQ", sid, pid) + body)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(float(os.environ.get("SS_UDP_TIMEOUT", "5")))
    s.sendto(packet, (host, port))
    try:
        reply, _ = s.recvfrom(65536)
    except socket.timeout:
        sys.exit(3)
    if family == "aes":
        header = aes_block(psk, reply[:16], decrypt=True)
        ssid, rpid = struct.unpack(">QQ", header)
        plain = AESGCM(derive(psk + struct.pack(">Q", ssid), klen)).decrypt(header[4:], reply[16:], None)
    else:
        plain = xchacha_open(psk, reply[:24], reply[24:])
        ssid, rpid = struct.unpack(">QQ", plain[:16])
        plain = plain[16:]
    if plain[0] != 1 or struct.unpack(">Q", plain[9:17])[0] != sid:
        raise SystemExit("bad reply header")
    if abs(struct.unpack(">Q", plain[1:9])[0] - time.time()) > 30:
        raise SystemExit("bad reply timestamp")
    (padding,) = struct.unpack(">H", plain[17:19])
    rhost, rport, used = read_socks_addr(plain[19 + padding:])
    data = plain[19 + padding + used:]
    print("packet_id=%d from=%s:%d payload=%s" % (rpid, rhost, rport, data.hex()))


def main():
    mode, method, psk_b64, host, port, thost, tport, arg = sys.argv[1:9]
    psk = base64.b64decode(psk_b64)
    if mode == "tcp":
        with open(arg, "rb") as f:
            payload = f.read()
        run_tcp(method, psk, host, int(port), thost, int(tport), payload)
    else:
        run_udp(method, psk, host, int(port), thost, int(tport), bytes.fromhex(arg))


if __name__ == "__main__":
    main()
