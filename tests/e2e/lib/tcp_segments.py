"""Hand-built TCP segments into a TUN, replies read off the same device.

Run as root in the namespace whose routes lead into the TUN:
    tcp_segments.py DEVICE SOURCE DEST PORT CASE
Opens one connection from SOURCE (an address nothing on this machine owns,
so the kernel drops quor's answers instead of resetting them) to DEST:PORT
with window scaling offered, sends the case's segments and prints
"ack N" with the highest acknowledgement quor sent, relative to the first
byte of data, or "no handshake". Offsets below are relative the same way.
"""
import random
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SOL_PACKET, PACKET_IGNORE_OUTGOING, SO_RCVBUFFORCE = 263, 23, 33
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def packet(src, dst, sport, dport, seq, ack, flags, payload=b"", opts=b"", window=65535):
    hl = 20 + len(opts)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, (hl // 4) << 4, flags,
                      window, 0, 0) + opts + payload
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), random.randrange(65536), 0x4000, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


class Conn:
    def __init__(self, dev, src, dst, dport):
        self.src, self.dst, self.dport = src, dst, dport
        self.sport = random.randrange(20000, 60000)
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        # Only what quor writes, with room for all of it while we send.
        self.sniff.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        self.sniff.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        self.sniff.bind((dev, ETH_P_ALL))
        self.sniff.settimeout(0.2)
        self.isn = random.randrange(1 << 32)
        self.peer = None  # next byte expected from quor
        self.best = None  # highest ack quor sent, relative

    def send(self, off, payload=b"", flags=PSH | ACK):
        p = packet(self.src, self.dst, self.sport, self.dport, self.isn + 1 + off, self.peer or 0, flags, payload)
        self.raw.sendto(p, (self.dst, 0))

    def replies(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            try:
                d = self.sniff.recv(70000)
            except socket.timeout:
                continue
            except OSError:  # the device is gone
                return
            if len(d) < 40 or d[0] >> 4 != 4 or d[9] != 6:
                continue
            hl = (d[0] & 15) * 4
            if socket.inet_ntoa(d[12:16]) != self.dst or socket.inet_ntoa(d[16:20]) != self.src:
                continue
            sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", d[hl:hl + 14])
            if sport != self.dport or dport != self.sport:
                continue
            yield seq, ack, flags, struct.unpack("!H", d[2:4])[0] - hl - (off >> 4) * 4

    def handshake(self, window=65535):
        opts = struct.pack("!BBH", 2, 4, 1460) + bytes([1, 3, 3, 7])  # MSS, NOP, window scale 7
        p = packet(self.src, self.dst, self.sport, self.dport, self.isn, 0, SYN, opts=opts)
        self.raw.sendto(p, (self.dst, 0))
        for seq, ack, flags, _ in self.replies(5):
            if flags & (SYN | ACK) == SYN | ACK and ack == (self.isn + 1) & 0xFFFFFFFF:
                self.peer = (seq + 1) & 0xFFFFFFFF
                self.raw.sendto(packet(self.src, self.dst, self.sport, self.dport, self.isn + 1, self.peer, ACK,
                                       window=window), (self.dst, 0))
                return True
        return False

    def settle(self, quiet=1.5, most=20):
        # Until quor has said nothing new for `quiet` seconds: a slow build
        # takes longer to get through the segments, never less far.
        end = time.time() + most
        last = time.time()
        while time.time() < end and time.time() - last < quiet:
            for _, ack, flags, _ in self.replies(0.3):
                if flags & RST:
                    print("reset")
                    continue
                rel = (ack - self.isn - 1) & 0xFFFFFFFF
                if flags & ACK and (self.best is None or rel > self.best):
                    self.best = rel
                    last = time.time()


def data(n):
    return bytes(random.randrange(256) for _ in range(n))


def in_order(c, start, end, size=1000):
    for off in range(start, end, size):
        c.send(off, data(min(size, end - off)))


# Each case leaves the connection's data ending at a known point; the window
# quor opens a connection with is 131,072 bytes.
def first_on_empty_queue(c):
    c.send(131000, data(1000))
    in_order(c, 0, 131000)


def replaces_same_start(c):
    c.send(130000, data(500))
    c.send(130000, data(1400))
    in_order(c, 0, 130000)


def before_queue_head(c):
    c.send(131050, data(10))
    c.send(130500, data(1000))
    in_order(c, 0, 130500)


def between_two(c):
    c.send(100000, data(100))
    c.send(131065, data(5))
    c.send(130500, data(1000))
    in_order(c, 0, 100000)
    in_order(c, 100100, 130500)


def fin_in_queue(c):
    # The window is down to 1,072 bytes when the FIN's segment is queued;
    # the in-order segment then covers all of it and more.
    in_order(c, 0, 130000)
    c.settle(0.5, 5)
    c.send(130100, data(100), flags=PSH | ACK | FIN)
    c.send(130000, data(1072))


def probe_acked(c):
    # The window is shut from the handshake on, and the server's one byte
    # is all quor has to send: its zero-window probe carries that byte,
    # which is acknowledged with the window still shut.
    for seq, _, flags, n in c.replies(10):
        if seq == c.peer and n == 1:
            c.peer = (c.peer + 1) & 0xFFFFFFFF
            c.raw.sendto(packet(c.src, c.dst, c.sport, c.dport, c.isn + 1, c.peer, ACK, window=0), (c.dst, 0))
            print("probe acknowledged")
            break
    c.settle(3, 3)


def late_mss(c):
    # The window is shut from the handshake on, so what the server keeps
    # saying queues unsent at the handshake's MSS. Once the first probe shows
    # it queued, an ACK names an MSS of 64 while the server goes on writing;
    # then the window opens and the largest segment quor sends is printed.
    for seq, _, flags, n in c.replies(10):
        if seq == c.peer and n == 1:
            break
    else:
        print("no probe")
        return
    opts = struct.pack("!BBH", 2, 4, 64)
    c.raw.sendto(packet(c.src, c.dst, c.sport, c.dport, c.isn + 1, c.peer, ACK, opts=opts, window=0), (c.dst, 0))
    time.sleep(2)
    c.raw.sendto(packet(c.src, c.dst, c.sport, c.dport, c.isn + 1, c.peer, ACK), (c.dst, 0))
    largest = 0
    for _, _, flags, n in c.replies(3):
        largest = max(largest, n)
    print("largest segment %d" % largest)


CASES = {f.__name__: f for f in (first_on_empty_queue, replaces_same_start, before_queue_head, between_two,
                                 fin_in_queue, probe_acked, late_mss)}

if __name__ == "__main__":
    dev, src, dst, port, case = sys.argv[1:6]
    c = Conn(dev, src, dst, int(port))
    if not c.handshake(0 if case in ("probe_acked", "late_mss") else 65535):
        print("no handshake")
        sys.exit(1)
    CASES[case](c)
    c.settle()
    print("ack %s" % c.best)
