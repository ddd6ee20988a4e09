"""The server end of the Fenk stream handshake, written against
python3-cryptography and python3-nacl only, to check quor's client.

usage: noise_responder.py PSK_HEX USER LABEL HELLO_HEX SERVER_TIME
Opens the hello, prints "time <t>", "target <hex>", then "reply <hex>" (the
server reply followed by a status record 0 and a data record "pong"), and
"c2s <dataKey hex> <headerKey hex>" for the client's direction.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

SEP = b"|"
TCP_LABEL = b"quor-fenk/v1/tcp"


def hkdf(ikm, salt, info, n=32):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def sub(psk, label, name):
    return hkdf(psk, b"\0" * 32, label + SEP + name)


def nonce12(n):
    return b"\0" * 4 + struct.pack("<Q", n)


class Noise:
    def __init__(self, prologue):
        self.h = hashlib.sha256(b"Noise_NNpsk0_25519_ChaChaPoly_SHA256").digest()
        self.ck = self.h
        self.k = None
        self.n = 0
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def hkdf(self, ikm, count):
        temp = hmac.new(self.ck, ikm, hashlib.sha256).digest()
        outs, prev = [], b""
        for i in range(1, count + 1):
            prev = hmac.new(temp, prev + bytes([i]), hashlib.sha256).digest()
            outs.append(prev)
        return outs

    def mix_key(self, ikm):
        self.ck, self.k = self.hkdf(ikm, 2)
        self.n = 0

    def encrypt(self, pt):
        ct = ChaCha20Poly1305(self.k).encrypt(nonce12(self.n), pt, self.h)
        self.n += 1
        self.mix_hash(ct)
        return ct

    def decrypt(self, ct):
        pt = ChaCha20Poly1305(self.k).decrypt(nonce12(self.n), ct, self.h)
        self.n += 1
        self.mix_hash(ct)
        return pt


def seal_hello(label, hello_key, len_key, tag, body):
    nonce = os.urandom(24)
    length = len(body) + 16
    mask = hmac.new(len_key, nonce, hashlib.sha256).digest()[:2]
    masked = bytes([(length >> 8) ^ mask[0], (length & 255) ^ mask[1]])
    ad = label + SEP + b"hello" + SEP + tag + masked
    return nonce + masked + crypto_aead_xchacha20poly1305_ietf_encrypt(body, ad, nonce, hello_key)


def record(data_key, header_key, counter, rtype, payload, pad):
    plain = bytes([rtype]) + struct.pack(">H", len(payload)) + payload + b"\0" * pad
    ks = Cipher(algorithms.ChaCha20(header_key, struct.pack("<I", 0) + nonce12(counter)), None).encryptor()
    mask = ks.update(b"\0\0")
    length = len(plain) + 16
    masked = bytes([(length >> 8) ^ mask[0], (length & 255) ^ mask[1]])
    return masked + ChaCha20Poly1305(data_key).encrypt(nonce12(counter), plain, masked)


def main():
    psk, user, label = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
    hello, server_time = bytes.fromhex(sys.argv[4]), int(sys.argv[5])
    hello_key = [sub(psk, label, b"hello-key-cs"), sub(psk, label, b"hello-key-sc")]
    len_key = [sub(psk, label, b"hello-len-c2s"), sub(psk, label, b"hello-len-s2c")]
    shape = sub(psk, label, b"shape")
    user_key = hkdf(user, psk, b"quor-fenk/v1/user") if user else psk
    noise_key = hkdf(user_key, b"\0" * 32, label + SEP + b"noise")
    kid = hkdf(user_key, b"\0" * 32, b"quor-fenk/v1/kid", 8)

    prefix = shape[0] % 7 + 6 if label == TCP_LABEL else 0
    head = hello[prefix:]
    nonce, masked = head[:24], head[24:26]
    mask = hmac.new(len_key[0], nonce, hashlib.sha256).digest()[:2]
    length = ((masked[0] ^ mask[0]) << 8) | (masked[1] ^ mask[1])
    assert length == len(head) - 26, "length field"
    ad = label + SEP + b"hello" + SEP + b"c2s" + masked
    body = crypto_aead_xchacha20poly1305_ietf_decrypt(head[26:], ad, nonce, hello_key[0])
    assert body[:8] == kid, "kid"

    ns = Noise(label)
    ck, temp_h, temp_k = ns.hkdf(noise_key, 3)
    ns.ck = ck
    ns.mix_hash(temp_h)
    ns.k, ns.n = temp_k, 0
    re = body[8:40]
    ns.mix_hash(re)
    ns.mix_key(re)
    payload = ns.decrypt(body[40:])
    (client_time,) = struct.unpack(">q", payload[:8])
    (tlen,) = struct.unpack(">H", payload[8:10])
    print("time", client_time)
    print("target", payload[10:10 + tlen].hex())

    e = X25519PrivateKey.generate()
    epub = e.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    ns.mix_hash(epub)
    ns.mix_key(epub)
    ns.mix_key(e.exchange(X25519PublicKey.from_public_bytes(re)))
    msg2 = epub + ns.encrypt(struct.pack(">q", server_time) + b"extra")
    k1, k2 = ns.hkdf(b"", 2)

    def direction(split, tag):
        prefix_info = label + SEP + tag + SEP
        return hkdf(split, ns.h, prefix_info + b"data"), hkdf(split, ns.h, prefix_info + b"header")

    c2s, s2c = direction(k1, b"c2s"), direction(k2, b"s2c")
    reply = seal_hello(label, hello_key[1], len_key[1], b"s2c", msg2)
    reply += record(s2c[0], s2c[1], 0, 2, b"\0", 700)
    reply += record(s2c[0], s2c[1], 1, 3, b"pong", 0)
    print("reply", reply.hex())
    print("c2s", c2s[0].hex(), c2s[1].hex())


main()
