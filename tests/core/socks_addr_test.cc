#include "core/socks_addr.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SocksAddr, WritesEachFormAndReadsItBack) {
  struct Case {
    Endpoint ep;
    Bytes wire;
    Endpoint back;  // what reading the wire gives
  } cases[] = {
      {Endpoint::fromHost("a", 443), {3, 1, 0x61, 0x01, 0xBB}, Endpoint::fromHost("a", 443)},
      // A resolved endpoint still travels by name.
      {Endpoint{"x.test", "10.0.0.1", 80, false}, {3, 6, 'x', '.', 't', 'e', 's', 't', 0, 80},
       Endpoint::fromHost("x.test", 80)},
      {Endpoint::fromIp("1.2.3.4", 0x8001, false), {1, 1, 2, 3, 4, 0x80, 0x01},
       Endpoint::fromIp("1.2.3.4", 32769, false)},
      {Endpoint::fromIp("::1", 53, true), {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35},
       Endpoint::fromIp("::1", 53, true)},
      // An address that does not parse is written as zeros.
      {Endpoint::fromIp("bogus", 7, false), {1, 0, 0, 0, 0, 0, 7}, Endpoint::fromIp("0.0.0.0", 7, false)},
  };
  for (const auto& c : cases) {
    Bytes buf = {0xEE};  // appends, never overwrites
    writeSocksAddr(buf, c.ep);
    Bytes want = {0xEE};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(buf, want) << c.ep.toString();
    EXPECT_EQ(c.ep.socksAddrSize(), c.wire.size()) << c.ep.toString();
    Endpoint got;
    EXPECT_EQ(readSocksAddr(c.wire, got), static_cast<int64_t>(c.wire.size())) << c.ep.toString();
    EXPECT_EQ(got, c.back) << c.ep.toString();
  }
}

TEST(SocksAddr, ShortAndMalformedInput) {
  Bytes name = {3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, 1};
  struct Case {
    Bytes in;
    int64_t want;
  } cases[] = {
      {{}, 0},
      {{1, 1, 2, 3, 4, 0}, 0},                // type 1 needs 7
      {Bytes(18, 0), -1},                      // type byte 0
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},  // 18 of 19
      {{3}, 0},
      {{3, 0, 0, 80}, -1},                     // empty name
      {Bytes(name.begin(), name.begin() + 12), 0},
      {name, 14},
      {{2, 0, 0, 0, 0, 0, 0}, -1},
      {{5, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    Endpoint got = Endpoint::fromHost("untouched", 1);
    EXPECT_EQ(readSocksAddr(c.in, got), c.want) << c.in.size();
    if (c.want <= 0) {
      EXPECT_EQ(got.host, "untouched");
    }
  }
  // Extra bytes after the form are left to the caller.
  Bytes more = name;
  more.push_back(0xAA);
  Endpoint got;
  EXPECT_EQ(readSocksAddr(more, got), 14);
  EXPECT_EQ(got.host, "abcdefghij");
  EXPECT_EQ(got.port, 1);
}

TEST(SocksAddr, CarriesOnlyHostNameBytes) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"example.com", true},  {"_srv._tcp.a-b.example", true}, {"127.0.0.1", true}, {"::1", false},
      {"", false},            {"a\r\nb", false},                {"a b", false},      {std::string("a\0b", 3), false},
      {"\x1b[31m", false},    {"a/b", false},                   {"caf\xc3\xa9.fr", false}, {"bad\xff", false},
      {"[::1]", false},       {"a:b", false},                   {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCarriableHostName(c.host), c.ok) << c.host.size();
}

}  // namespace
}  // namespace quor
