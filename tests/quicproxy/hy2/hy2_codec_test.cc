#include "quicproxy/hy2/hy2_codec.h"

#include <gtest/gtest.h>

#include "core/quic_varint.h"

namespace quor::hy2 {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hy2Codec, TcpRequestNamesTheTargetAndPads) {
  EXPECT_EQ(endpointText(Endpoint::fromIp("2001:db8::1", 443, true)), "[2001:db8::1]:443");
  EXPECT_EQ(endpointText(Endpoint::fromIp("10.0.0.1", 80, false)), "10.0.0.1:80");
  Endpoint named = Endpoint::fromHost("example.com", 8080);
  named.ip = "192.0.2.1";
  EXPECT_EQ(endpointText(named), "example.com:8080");

  auto req = writeTcpRequest("[2001:db8::1]:443");
  ASSERT_GE(req.size(), 3u + 17 + 2 + 64);
  EXPECT_EQ(req[0], 0x44);
  EXPECT_EQ(req[1], 0x01);
  EXPECT_EQ(req[2], 17);
  EXPECT_EQ(std::string(req.begin() + 3, req.begin() + 20), "[2001:db8::1]:443");
  uint64_t padLen = 0;
  size_t v = readQuicVarint(req.data() + 20, req.size() - 20, padLen);
  ASSERT_GT(v, 0u);
  EXPECT_GE(padLen, 64u);
  EXPECT_LE(padLen, 512u);
  EXPECT_EQ(req.size(), 20 + v + padLen);
  for (size_t i = 20 + v; i < req.size(); ++i) EXPECT_TRUE(isalnum(req[i]));
}

TEST(Hy2Codec, TcpResponseLimitsAndPayloadLeftUnread) {
  struct Case {
    uint8_t status;
    uint64_t msgLen;
    uint64_t padLen;
    TcpResponseParser::State end;
  };
  const Case cases[] = {
      {0, 0, 0, TcpResponseParser::Done},       {1, 5, 3, TcpResponseParser::Done},
      {0, 2048, 0, TcpResponseParser::Done},    {0, 2049, 0, TcpResponseParser::Failed},
      {0, 0, 4096, TcpResponseParser::Done},    {0, 0, 4097, TcpResponseParser::Failed},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> wire{c.status};
    appendQuicVarint(wire, c.msgLen);
    if (c.msgLen <= 2048) wire.insert(wire.end(), c.msgLen, 'm');
    appendQuicVarint(wire, c.padLen);
    if (c.padLen <= 4096) wire.insert(wire.end(), c.padLen, 'p');
    const size_t head = wire.size();
    wire.push_back('X');  // first payload byte
    TcpResponseParser p;
    size_t used = 0;
    while (used < wire.size() && p.state() != TcpResponseParser::Done && p.state() != TcpResponseParser::Failed) {
      p.feed(wire[used++]);
    }
    EXPECT_EQ(p.state(), c.end) << c.msgLen << "/" << c.padLen;
    if (c.end == TcpResponseParser::Done) {
      EXPECT_EQ(used, head);  // the payload byte is not taken
      EXPECT_EQ(p.status(), c.status);
      EXPECT_EQ(p.message(), std::string(c.msgLen, 'm'));
    }
  }
}

TEST(Hy2Codec, UdpFragmentsOf1200BytesAndUnfragmentedAtTheLimit) {
  std::vector<uint8_t> payload(1200);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  const std::string addr = "192.168.100.1";  // 13 characters: header 22
  auto msgs = fragmentUdp(0x01020304, addr, payload);
  ASSERT_EQ(msgs.size(), 2u);
  UdpMessage a, b;
  ASSERT_TRUE(parseUdpMessage(msgs[0], a));
  ASSERT_TRUE(parseUdpMessage(msgs[1], b));
  EXPECT_EQ(a.sessionId, 0x01020304u);
  EXPECT_EQ(a.payload.size(), 1128u);
  EXPECT_EQ(b.payload.size(), 72u);
  EXPECT_EQ(msgs[0].size(), 1150u);
  EXPECT_NE(a.packetId, 0);
  EXPECT_EQ(a.packetId, b.packetId);
  EXPECT_EQ(a.fragmentCount, 2);
  EXPECT_EQ(b.fragmentCount, 2);
  EXPECT_EQ(a.fragmentId, 0);
  EXPECT_EQ(b.fragmentId, 1);
  EXPECT_EQ(a.address, addr);
  EXPECT_EQ(b.address, addr);

  // Reassembled in either order.
  UdpReassembler r;
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.feed(b, out));
  EXPECT_FALSE(r.feed(b, out));  // duplicate
  ASSERT_TRUE(r.feed(a, out));
  EXPECT_EQ(out, payload);

  auto one = fragmentUdp(7, addr, std::span(payload).first(1150 - 22));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 1150u);
  UdpMessage m;
  ASSERT_TRUE(parseUdpMessage(one[0], m));
  EXPECT_EQ(m.packetId, 0);
  EXPECT_EQ(m.fragmentCount, 1);

  EXPECT_TRUE(fragmentUdp(1, std::string(1142, 'h'), payload).empty());  // header alone fills the limit
  EXPECT_TRUE(fragmentUdp(1, addr, std::vector<uint8_t>(1128 * 255 + 1)).empty());  // 256 fragments
  EXPECT_EQ(fragmentUdp(1, addr, std::vector<uint8_t>(1128 * 255)).size(), 255u);
}

std::vector<uint8_t> frag(uint16_t packet, uint8_t id, uint8_t count, std::string_view data) {
  std::vector<uint8_t> m{0, 0, 0, 1, uint8_t(packet >> 8), uint8_t(packet), id, count};
  appendQuicVarint(m, 6);
  auto a = bytesOf("h:1234");
  m.insert(m.end(), a.begin(), a.end());
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

TEST(Hy2Codec, InterleavedFragmentsDiscardTheUnfinishedPacket) {
  UdpReassembler r;
  std::vector<uint8_t> out;
  auto feed = [&](const std::vector<uint8_t>& f) {
    UdpMessage m;
    EXPECT_TRUE(parseUdpMessage(f, m));
    return r.feed(m, out);
  };
  EXPECT_FALSE(feed(frag(7, 0, 3, "a")));
  EXPECT_FALSE(feed(frag(7, 1, 3, "b")));
  EXPECT_FALSE(feed(frag(8, 0, 3, "x")));  // packet 8 begins: 7 is dropped
  EXPECT_FALSE(feed(frag(7, 2, 3, "c")));  // starts 7 over, alone
  EXPECT_FALSE(feed(frag(7, 3, 3, "?")));  // id beyond the count
  EXPECT_FALSE(feed(frag(7, 0, 3, "a")));
  ASSERT_TRUE(feed(frag(7, 1, 3, "b")));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
  ASSERT_TRUE(feed(frag(9, 0, 1, "solo")));
  EXPECT_EQ(std::string(out.begin(), out.end()), "solo");
}

TEST(Hy2Codec, MalformedFramesAndAddresses) {
  UdpMessage m;
  std::vector<uint8_t> zeroAddr{0, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_FALSE(parseUdpMessage(zeroAddr, m));
  std::vector<uint8_t> longAddr{0, 0, 0, 1, 0, 0, 0, 1};
  appendQuicVarint(longAddr, 2049);
  longAddr.resize(longAddr.size() + 2049, 'a');
  EXPECT_FALSE(parseUdpMessage(longAddr, m));
  std::vector<uint8_t> shortAddr{0, 0, 0, 1, 0, 0, 0, 1, 5, 'a', 'b'};
  EXPECT_FALSE(parseUdpMessage(shortAddr, m));
  EXPECT_FALSE(parseUdpMessage(std::vector<uint8_t>(8), m));
  std::vector<uint8_t> emptyPayload{0, 0, 0, 1, 0, 0, 0, 1, 3, 'a', ':', '1'};
  ASSERT_TRUE(parseUdpMessage(emptyPayload, m));
  EXPECT_TRUE(m.payload.empty());

  struct Case {
    const char* text;
    bool ok;
    Endpoint want;
  };
  const Case cases[] = {
      {"1.2.3.4:53", true, Endpoint::fromIp("1.2.3.4", 53, false)},
      {"[2001:db8::1]:443", true, Endpoint::fromIp("2001:db8::1", 443, true)},
      {"dns.example:5353", true, Endpoint::fromHost("dns.example", 5353)},
      {"1.2.3.4:65536", false, {}},
      {"1.2.3.4:", false, {}},
      {":53", false, {}},
      {"[]:53", false, {}},
      {"1.2.3.4:5x", false, {}},
      {"noport", false, {}},
  };
  for (const Case& c : cases) {
    Endpoint e;
    EXPECT_EQ(parseAddressText(c.text, e), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(e, c.want) << c.text;
    }
  }
}

TEST(Hy2Codec, PaddingLengthsAndAlphabet) {
  EXPECT_EQ(randomPadding(10, 10).size(), 10u);
  EXPECT_EQ(randomPadding(10, 3).size(), 10u);
  for (int i = 0; i < 50; ++i) {
    std::string p = randomPadding(256, 2048);
    EXPECT_GE(p.size(), 256u);
    EXPECT_LE(p.size(), 2048u);
    for (char c : p) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c)));
  }
}

}  // namespace
}  // namespace quor::hy2
