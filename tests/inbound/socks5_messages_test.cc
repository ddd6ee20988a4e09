#include "inbound/socks5_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace quor {
namespace {

using B = std::vector<uint8_t>;

TEST(Socks5Messages, Greeting) {
  bool off = false;
  EXPECT_EQ(parseSocks5Greeting(B{5, 2, 0, 2}, &off), 4);
  EXPECT_TRUE(off);
  EXPECT_EQ(parseSocks5Greeting(B{5, 1, 0}, &off), 3);
  EXPECT_FALSE(off);
  EXPECT_EQ(parseSocks5Greeting(B{5, 3, 0, 1}, &off), 0);
  EXPECT_EQ(parseSocks5Greeting(B{4, 1, 0}, &off), -1);
}

TEST(Socks5Messages, UserPass) {
  std::string u, p;
  EXPECT_EQ(parseSocks5UserPass(B{1, 0, 0}, u, p), 3);
  EXPECT_EQ(u, "");
  EXPECT_EQ(parseSocks5UserPass(B{1, 2, 'a', 'b', 1, 'c'}, u, p), 6);
  EXPECT_EQ(u, "ab");
  EXPECT_EQ(p, "c");
  EXPECT_EQ(parseSocks5UserPass(B{1, 2, 'a'}, u, p), 0);
  EXPECT_EQ(parseSocks5UserPass(B{2, 0, 0}, u, p), -1);
}

TEST(Socks5Messages, Requests) {
  Endpoint t;
  size_t len = 0;
  EXPECT_EQ(parseSocks5Request(B{5, 1, 0, 3, 0, 0, 80}, t, len), 1);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(t.host, "");
  EXPECT_EQ(parseSocks5Request(B{5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xBB}, t, len), 1);
  EXPECT_EQ(t.ip, "192.0.2.1");
  EXPECT_EQ(t.port, 443);
  EXPECT_EQ(parseSocks5Request(B{5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, t, len), 3);
  EXPECT_EQ(parseSocks5Request(B{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, t, len), 2);
  EXPECT_EQ(parseSocks5Request(B{5, 1, 0, 5, 1, 2, 3, 4, 0, 1}, t, len), 4);
  EXPECT_EQ(parseSocks5Request(B{5, 1, 0, 1, 1, 2}, t, len), 0);
  B v6{5, 1, 0, 4};
  v6.insert(v6.end(), 15, 0);
  v6.push_back(1);
  v6.push_back(0);
  v6.push_back(53);
  EXPECT_EQ(parseSocks5Request(v6, t, len), 1);
  EXPECT_EQ(t.ip, "::1");
  EXPECT_TRUE(t.ipv6);
}

TEST(Socks5Messages, UdpHeaders) {
  Endpoint t;
  size_t hl = 0;
  EXPECT_FALSE(parseSocks5UdpHeader(B{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, t, hl));      // FRAG 1
  EXPECT_FALSE(parseSocks5UdpHeader(B{0, 0, 0, 3, 0, 0, 53}, t, hl));               // empty name
  ASSERT_TRUE(parseSocks5UdpHeader(B{0, 0, 0, 3, 1, 'x', 0, 53, 'd'}, t, hl));
  EXPECT_EQ(t.host, "x");
  EXPECT_EQ(hl, 8u);
  std::vector<uint8_t> out;
  Endpoint longName = Endpoint::fromHost(std::string(300, 'n'), 7);
  writeSocks5UdpHeader(longName, B{9}, out);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(out[4], 255);
  EXPECT_EQ(out.size(), 3u + 2 + 255 + 2 + 1);
  writeSocks5UdpHeader(Endpoint::fromIp("::1", 53, true), B{}, out);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[19], 1);
  EXPECT_EQ(socks5ReplyCode(Error::Eof), 1);
  EXPECT_EQ(socks5ReplyCode(Error::Rejected), 2);
  EXPECT_EQ(socks5ReplyCode(Error::Closed), 5);
  EXPECT_EQ(socks5ReplyCode(Error::Timeout), 6);
}

}  // namespace
}  // namespace quor
