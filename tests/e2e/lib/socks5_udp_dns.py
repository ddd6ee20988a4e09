# One DNS A query over SOCKS5 UDP ASSOCIATE: prints the answer's address
# (the last four bytes), or nothing.
# usage: socks5_udp_dns.py SOCKS_PORT DNS_IP DNS_PORT NAME
import socket, struct, sys

socks, dns_ip, dns_port, name = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
c = socket.create_connection(("127.0.0.1", socks), timeout=5)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
rep = c.recv(10)
relay = struct.unpack(">H", rep[8:10])[0]
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00" + struct.pack(">HH", 1, 1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(3)
head = b"\x00\x00\x00\x01" + socket.inet_aton(dns_ip) + struct.pack(">H", dns_port)
for _ in range(3):
    u.sendto(head + q, ("127.0.0.1", relay))
    try:
        data, _ = u.recvfrom(4096)
    except socket.timeout:
        continue
    print(".".join(str(b) for b in data[-4:]))
    break
