#include "core/ip_prefix.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/ip_addr.h"

namespace quor {
namespace {

TEST(ParseIp, FamiliesAndRejectedForms) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    uint8_t bytes[16];
  } cases[] = {
      {"1.2.3.4", true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"::ffff:1.2.3.4", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"2001:db8::1", true, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[::1]", false, false, {}},
      {"1.2.3.4:80", false, false, {}},
      {"1.2.3", false, false, {}},
      {"256.1.1.1", false, false, {}},
      {"", false, false, {}},
      {"example.com", false, false, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xAB, sizeof out);
    bool v6 = !c.v6;
    ASSERT_EQ(parseIp(c.text, out, v6), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v6, c.v6) << c.text;
    EXPECT_EQ(std::memcmp(out, c.bytes, 16), 0) << c.text;
  }
  // The text need not be terminated, and an embedded NUL is no way to cut it short.
  std::string_view part("10.0.0.1999", 8);
  uint8_t out[16];
  bool v6;
  EXPECT_TRUE(parseIp(part, out, v6));
  EXPECT_EQ(out[15], 1);
  EXPECT_FALSE(parseIp(std::string_view("1.2.3.4\0x", 9), out, v6));
}

TEST(IpPrefix, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    int32_t length;
    const char* inside;   // an address the prefix holds
    const char* outside;  // one it does not
  } cases[] = {
      {"10.1.2.3/8", true, 8, "10.255.0.1", "11.0.0.0"},
      {"10.1.2.3", true, 32, "10.1.2.3", "10.1.2.4"},
      {"10.0.0.0/008", true, 8, "10.9.9.9", "9.0.0.0"},
      {"192.168.1.128/25", true, 25, "192.168.1.200", "192.168.1.127"},
      {"0.0.0.0/0", true, 0, "255.255.255.255", "::1"},
      {"::/0", true, 0, "2001:db8::1", "1.2.3.4"},
      {"2001:db8::/32", true, 32, "2001:db8:ffff::1", "2001:db9::"},
      {"fe80::1/128", true, 128, "fe80::1", "fe80::2"},
      {"10.0.0.0/", false, 0, "", ""},
      {"10.0.0.0/33", false, 0, "", ""},
      {"::/129", false, 0, "", ""},
      {"10.0.0.0/8a", false, 0, "", ""},
      {"10.0.0.0/-1", false, 0, "", ""},
      {"10.0.0.0/ 8", false, 0, "", ""},
      {"10.0.0.0/99999999999", false, 0, "", ""},
      {"nonsense/8", false, 0, "", ""},
      {"/8", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    IpPrefix p;
    p.length = -7;
    ASSERT_EQ(IpPrefix::parse(c.text, p), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(p.length, -7) << c.text;  // untouched
      continue;
    }
    EXPECT_EQ(p.length, c.length) << c.text;
    EXPECT_TRUE(p.containsText(c.inside)) << c.text << " " << c.inside;
    EXPECT_FALSE(p.containsText(c.outside)) << c.text << " " << c.outside;
    EXPECT_FALSE(p.containsText("not-an-ip")) << c.text;
  }
  IpPrefix p;
  ASSERT_TRUE(IpPrefix::parse("10.1.2.3/8", p));
  const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p.addr, want, 16), 0) << "host bits are cleared";
}

TEST(IsLoopbackHost, TextualRule) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"localhost", true}, {"::1", true},        {"127.0.0.2", true},          {"127.x", true},
      {"LOCALHOST", false}, {"127", false},      {"127.", true},               {"0:0:0:0:0:0:0:1", false},
      {"128.0.0.1", false}, {"", false},         {"localhost.", false},        {"[::1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.text), c.want) << c.text;
}

TEST(IpAddr, SameIpAddressComparesValuesNotTexts) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"::1", "0:0:0:0:0:0:0:1", true},     {"fd00::1", "FD00:0::0001", true},   {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},      {"::1", "127.0.0.1", false},          {"::a00:1", "10.0.0.1", false},
      {"dns.example", "dns.example", true}, {"dns.example", "10.0.0.1", false},   {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameIpAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameIpAddress(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quor
