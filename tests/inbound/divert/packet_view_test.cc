#include "inbound/divert/packet_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace quor {
namespace {

std::vector<uint8_t> ipv4(uint8_t proto, size_t length, uint8_t flags = 0x02) {
  std::vector<uint8_t> p(length, 0);
  p[0] = 0x45;
  p[9] = proto;
  uint8_t src[] = {192, 0, 2, 10}, dst[] = {198, 51, 100, 5};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  if (length >= 24) {
    p[20] = 5000 >> 8, p[21] = 5000 & 0xff, p[22] = 443 >> 8, p[23] = 443 & 0xff;
  }
  if (proto == 6 && length >= 34) p[33] = flags;
  return p;
}

TEST(PacketView, Ipv4Parsing) {
  Ipv4PacketView v;
  auto tcp = ipv4(6, 40, 0x12);
  ASSERT_TRUE(parseIpv4Packet(tcp.data(), tcp.size(), v));
  EXPECT_FALSE(v.isUdp);
  EXPECT_EQ(v.srcAddr, 0xC000020Au);
  EXPECT_EQ(v.dstPort, 443);
  EXPECT_TRUE(v.syn && v.ack && !v.rst && !v.fin);
  Endpoint s, d;
  v.endpoints(s, d);
  EXPECT_EQ(s, Endpoint::fromIp("192.0.2.10", 5000, false));
  EXPECT_EQ(d, Endpoint::fromIp("198.51.100.5", 443, false));

  EXPECT_FALSE(parseIpv4Packet(tcp.data(), 39, v));  // TCP needs 40 with a 20-byte header
  auto udp = ipv4(17, 28);
  EXPECT_TRUE(parseIpv4Packet(udp.data(), udp.size(), v));
  EXPECT_TRUE(v.isUdp);
  EXPECT_FALSE(parseIpv4Packet(udp.data(), 27, v));
  auto frag = ipv4(17, 28);
  frag[6] = 0x20;  // more fragments, offset 0: the first fragment passes
  EXPECT_TRUE(parseIpv4Packet(frag.data(), frag.size(), v));
  frag[7] = 1;  // offset 1
  EXPECT_FALSE(parseIpv4Packet(frag.data(), frag.size(), v));
  auto shortHdr = ipv4(6, 40);
  shortHdr[0] = 0x44;
  EXPECT_FALSE(parseIpv4Packet(shortHdr.data(), shortHdr.size(), v));
  auto icmp = ipv4(1, 40);
  EXPECT_FALSE(parseIpv4Packet(icmp.data(), icmp.size(), v));
  EXPECT_FALSE(parseIpv4Packet(nullptr, 40, v));
}

TEST(PacketView, Ipv6Parsing) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[6] = 6;
  p[8] = 0xfd;
  p[24] = 0x20;
  p[25] = 0x01;
  p[40] = 0x13, p[41] = 0x88;
  p[44] = 0xff, p[45] = 0xff, p[46] = 0xff, p[47] = 0xfe;
  p[53] = 0x02;
  Ipv6PacketView v;
  ASSERT_TRUE(parseIpv6Packet(p.data(), p.size(), v));
  EXPECT_EQ(v.srcPort, 5000);
  EXPECT_EQ(v.seq, 0xfffffffeu);
  EXPECT_TRUE(v.syn && !v.ack);
  EXPECT_FALSE(parseIpv6Packet(p.data(), 59, v));
  p[6] = 17;
  EXPECT_TRUE(parseIpv6Packet(p.data(), 48, v));
  p[6] = 0;  // hop-by-hop extension header: not followed
  EXPECT_FALSE(parseIpv6Packet(p.data(), p.size(), v));
}

TEST(PacketView, AddressTexts) {
  EXPECT_EQ(parseDottedIpv4("010.0.0.001"), 0x0A000001u);
  EXPECT_EQ(parseDottedIpv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"1.2.3", "1.2.3.4.", "256.0.0.1", "", "1..2.3", "a.b.c.d", "::1", " 1.2.3.4"})
    EXPECT_FALSE(parseDottedIpv4(bad).has_value()) << bad;
  EXPECT_EQ(formatIpv4(0xC0A80001), "192.168.0.1");

  struct Case {
    uint16_t g[8];
    const char* want;
  } cases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 0}, "2001:db8:0:1::"},
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0xfe80, 0xABCD, 1, 2, 3, 4, 5, 6}, "fe80:abcd:1:2:3:4:5:6"},
  };
  for (const auto& c : cases) {
    uint8_t a[16];
    for (int i = 0; i < 8; ++i) a[2 * i] = uint8_t(c.g[i] >> 8), a[2 * i + 1] = uint8_t(c.g[i]);
    EXPECT_EQ(formatIpv6(a), c.want);
  }
}

}  // namespace
}  // namespace quor
