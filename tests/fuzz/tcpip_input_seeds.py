"""Writes the seed corpus of tcpip_input_fuzz (tests/fuzz/corpus/tcpip_input/).

    python3 tests/fuzz/tcpip_input_seeds.py

The hand-made segments of tests/e2e/tun_hostile_segments_test.sh (scaled
down where they only fill the window), TCP options that end early, UDP,
ICMP and fragments, in the fuzz target's input format: a setup byte, then
packets with a 16-bit length. Acknowledgement numbers count from the
stack's SYN (1 acknowledges it); a destination port of 0 is the port the
stack last sent from.
"""
import os
import socket
import struct

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
TUN, TUNNEL, EXACT, V6, ECHO, SUMS = 0x00, 0x01, 0x02, 0x04, 0x08, 0x10

C4, S4 = "172.19.0.1", "203.0.113.7"
C6, S6 = "fd00::1", "2001:db8::7"


def ip4(src, dst, proto, l4, frag=0x4000, ident=1):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), ident, frag, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + l4


def ip6(src, dst, nh, l4):
    return struct.pack("!IHBB16s16s", 0x60000000, len(l4), nh, 64, socket.inet_pton(socket.AF_INET6, src),
                       socket.inet_pton(socket.AF_INET6, dst)) + l4


def ip(src, dst, proto, l4):
    return ip6(src, dst, proto, l4) if ":" in src else ip4(src, dst, proto, l4)


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b"", opts=b"", window=65535):
    hl = 20 + len(opts)
    return ip(src, dst, 6, struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (hl // 4) << 4, flags, window, 0, 0)
              + opts + payload)


def udp(src, dst, sport, dport, payload):
    return ip(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


SYN_OPTS = struct.pack("!BBH", 2, 4, 1460) + bytes([1, 3, 3, 7])  # MSS, NOP, window scale 7
# An MSS option, three NOPs and an MSS kind with no length after it; with
# IPv6, four bytes shorter, so that the packet ends on an 8-byte boundary
# (where a heap block ends too).
CUT_OPTS = bytes([2, 4, 5, 0xb4, 1, 1, 1, 2])
CUT_OPTS6 = bytes([1, 1, 1, 2])


class Conn:
    def __init__(self, c, s, sport, dport, isn=1000):
        self.c, self.s, self.sport, self.dport, self.isn = c, s, sport, dport, isn
        self.packets = []

    def syn(self, opts=SYN_OPTS):
        self.packets.append(tcp(self.c, self.s, self.sport, self.dport, self.isn, 0, SYN, opts=opts))
        return self

    def ack(self, window=65535, opts=b"", flags=ACK):
        self.packets.append(tcp(self.c, self.s, self.sport, self.dport, self.isn + 1, 1, flags, opts=opts,
                                window=window))
        return self

    def send(self, off, payload, flags=PSH | ACK):
        self.packets.append(tcp(self.c, self.s, self.sport, self.dport, self.isn + 1 + off, 1, flags, payload))
        return self

    def in_order(self, start, end, size=1400):
        for off in range(start, end, size):
            self.send(off, bytes([off % 251]) * min(size, end - off))
        return self


def seed(setup, packets):
    out = bytes([setup])
    for p in packets:
        out += struct.pack("!H", len(p)) + p
    return out


def seeds():
    s = {}
    # The window a TUN connection opens with is 131,072 bytes.
    c = Conn(C4, S4, 40000, 7002).syn().ack()
    c.send(131000, b"a" * 1000).in_order(0, 131000)
    s["first_on_empty_queue"] = seed(TUN, c.packets)
    c = Conn(C4, S4, 40001, 7002).syn().ack()
    c.send(130000, b"b" * 500).send(130000, b"c" * 1400).in_order(0, 4000)
    s["replaces_same_start"] = seed(TUN, c.packets)
    c = Conn(C4, S4, 40002, 7002).syn().ack()
    c.send(131050, b"d" * 10).send(130500, b"e" * 1000).in_order(0, 4000)
    s["before_queue_head"] = seed(TUN, c.packets)
    c = Conn(C4, S4, 40003, 7002).syn().ack()
    c.send(1000, b"f" * 100).send(131065, b"g" * 5).send(130500, b"h" * 1000).in_order(0, 1000)
    c.in_order(1100, 4000)
    s["between_two"] = seed(TUN, c.packets)
    c = Conn(C4, S4, 40004, 7002).syn().ack()
    c.in_order(0, 130000).send(130100, b"i" * 100, PSH | ACK | FIN).send(130000, b"j" * 1072)
    s["fin_in_queue"] = seed(TUN, c.packets)
    # The stack has "hello\n" to send into a shut window: its probe's byte is
    # acknowledged with the window still shut; then a late MSS option.
    c = Conn(C4, S4, 40005, 7003).syn().ack(window=0)
    c.packets.append(tcp(C4, S4, 40005, 7003, 1001, 2, ACK, window=0))
    s["probe_acked"] = seed(TUN, c.packets)
    c = Conn(C4, S4, 40006, 7004).syn().ack(window=0)
    c.ack(window=0, opts=struct.pack("!BBH", 2, 4, 64)).ack()
    s["late_mss"] = seed(TUN, c.packets)
    # Options whose last kind has no length byte, on an established
    # connection and on a SYN, IPv4 and IPv6, in buffers their own size.
    for name, cl, sv, setup, cut in (("v4", C4, S4, EXACT, CUT_OPTS), ("v6", C6, S6, EXACT | V6, CUT_OPTS6)):
        c = Conn(cl, sv, 40010, 443).syn().ack().ack(opts=cut).send(0, b"after")
        s["cut_option_ack_" + name] = seed(setup, c.packets)
        c = Conn(cl, sv, 40011, 443).syn(opts=cut).ack().send(0, b"after")
        s["cut_option_syn_" + name] = seed(setup, c.packets)
    # A whole exchange ended by the client, and one it resets.
    c = Conn(C6, S6, 40020, 80).syn().ack().send(0, b"GET / HTTP/1.1\r\n\r\n")
    c.send(18, b"", ACK | FIN)
    s["close_v6"] = seed(V6, c.packets)
    c = Conn(C4, S4, 40021, 80).syn().ack().send(0, b"x" * 100)
    c.packets.append(tcp(C4, S4, 40021, 80, 1101, 0, RST))
    s["reset_v4"] = seed(EXACT, c.packets)
    # UDP, echo requests, fragments.
    s["udp"] = seed(V6, [udp(C4, "198.51.100.1", 5000, 53, b"\x12\x34query"),
                         udp(C4, "198.51.100.9", 5000, 53, b"again"),
                         udp(C6, "2001:db8::53", 5001, 53, b"six")])
    echo = struct.pack("!BBHHH", 8, 0, 0, 7, 1) + b"ping"
    echo6 = struct.pack("!BBHHH", 128, 0, 0, 7, 1) + b"ping"
    s["echo"] = seed(V6, [ip4(C4, S4, 1, echo), ip6(C6, S6, 58, echo6)])
    s["echo_taken"] = seed(ECHO, [ip4(C4, S4, 1, echo)])
    body = struct.pack("!HHHH", 5002, 53, 8 + 2000, 0) + bytes(range(250)) * 8
    frags = [ip4(C4, S4, 17, body[o:o + 1000], frag=(0x2000 if o + 1000 < len(body) else 0) | (o // 8), ident=77)
             for o in range(0, len(body), 1000)]
    s["fragments_v4"] = seed(TUN, frags)
    # Half a datagram: the rest never comes.
    s["fragment_alone_v4"] = seed(EXACT, frags[:1])
    s["fragments_overlap_v4"] = seed(TUN, [frags[0], frags[0], ip4(C4, S4, 17, body[500:1500], frag=0x2000 | 62,
                                                                   ident=77), frags[-1]])
    frag6 = []
    for i, o in enumerate(range(0, len(body), 1000)):
        more = 1 if o + 1000 < len(body) else 0
        frag6.append(ip6(C6, S6, 44, struct.pack("!BBHI", 17, 0, o | more, 99) + body[o:o + 1000]))
    s["fragments_v6"] = seed(V6, frag6)
    s["fragment_alone_v6"] = seed(V6 | EXACT, frag6[:1])
    # The CONNECT-IP client: its connection to 192.0.2.1:80 answered, data,
    # the cut option, and its UDP socket's reply.
    t = "10.0.0.2"
    syn_ack = tcp("192.0.2.1", t, 80, 0, 5000, 1, SYN | ACK, opts=SYN_OPTS)
    s["tunnel"] = seed(TUNNEL | SUMS, [syn_ack, tcp("192.0.2.1", t, 80, 0, 5001, 1, PSH | ACK, b"reply"),
                                       tcp("192.0.2.1", t, 80, 0, 5006, 1, ACK, opts=CUT_OPTS),
                                       udp("192.0.2.1", t, 53, 0, b"answer"),
                                       tcp("192.0.2.1", t, 80, 0, 5006, 1, ACK | FIN)])
    s["tunnel_cut_option"] = seed(TUNNEL | SUMS, [tcp("192.0.2.1", t, 80, 0, 5000, 1, SYN | ACK, opts=CUT_OPTS)])
    return s


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus", "tcpip_input")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
