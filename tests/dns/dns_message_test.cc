#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include "dns/fake_ip_pool.h"
#include "dns/test_dns_util.h"

namespace quor {
namespace {

using test::Bytes;

TEST(DnsMessage, BuildQueryNames) {
  uint8_t a[600], b[600];
  size_t n1 = buildDnsQuery(a, 7, "Example.COM.", 1);
  size_t n2 = buildDnsQuery(b, 7, "example.com", 1);
  ASSERT_GT(n1, 0u);
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(0, memcmp(a, b, n1));
  EXPECT_EQ(a[2], 0x01);
  EXPECT_EQ(a[3], 0x00);

  std::string l63(63, 'a'), l64(64, 'a');
  // 4 labels of 62 + one of 2 bytes: 4*63 + 3 + 1 = 256 bytes with the zero.
  std::string n255 = std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') +
                     "." + std::string(62, 'd') + "." + "e";  // 4*63+2+1 = 255
  std::string n256 = n255 + "e";
  struct Case { std::string name; bool ok; } cases[] = {
      {"", false}, {".", false}, {"a..b", false}, {".a", false},
      {l63 + ".com", true}, {l64 + ".com", false}, {n255, true}, {n256, false},
  };
  for (auto& c : cases) EXPECT_EQ(buildDnsQuery(a, 1, c.name, 1) > 0, c.ok) << c.name;
  EXPECT_EQ(buildDnsQuery(std::span<uint8_t>(a, 20), 1, "example.com", 1), 0u);
}

TEST(DnsMessage, ParseQuestion) {
  auto q = test::query(0x1234, "www.Example.com", 28);
  std::string name;
  uint16_t t = 0, c = 0;
  EXPECT_EQ(parseDnsQuestion(q, name, t, c), q.size());
  EXPECT_EQ(name, "www.example.com");
  EXPECT_EQ(t, 28);
  EXPECT_EQ(c, 1);

  auto two = q;
  two[5] = 2;
  EXPECT_EQ(parseDnsQuestion(two, name, t, c), 0u);
  Bytes ptrName(q.begin(), q.begin() + 12);
  ptrName.insert(ptrName.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_EQ(parseDnsQuestion(ptrName, name, t, c), 0u);
  EXPECT_EQ(parseDnsQuestion(Bytes(q.begin(), q.begin() + 11), name, t, c), 0u);
  auto resp = q;
  resp[2] |= 0x80;
  EXPECT_GT(parseDnsQuestion(resp, name, t, c), 0u);
}

TEST(DnsMessage, ParseResponse) {
  DnsResponse r;
  auto q = test::query(9, "a.example", 1);
  EXPECT_FALSE(parseDnsResponse(q, r));  // no QR

  test::ReplyBuilder b(9, "a.example", 1);
  b.a("1.2.3.4", 300).rawRecord(1, 1, 60, Bytes(16, 0x20));
  ASSERT_TRUE(parseDnsResponse(b.bytes(), r));
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(r.addresses[0].address, "1.2.3.4");
  EXPECT_FALSE(r.addresses[0].ipv6);
  EXPECT_EQ(r.addresses[0].ttl, 300u);
  EXPECT_TRUE(r.addresses[1].ipv6);  // family follows the data length
  EXPECT_EQ(r.questionName, "a.example");

  // ANCOUNT says 2, only one present.
  test::ReplyBuilder short_(9, "a.example", 1);
  short_.a("1.2.3.4", 1);
  auto bytes = short_.bytes();
  bytes[7] = 2;
  EXPECT_FALSE(parseDnsResponse(bytes, r));

  // A CNAME whose target has a bad length byte is skipped, the A after it kept.
  test::ReplyBuilder cn(9, "a.example", 1);
  cn.rawRecord(5, 1, 60, Bytes{0x45, 'x', 0}).a("5.6.7.8", 60).cname("B.Example", 60);
  ASSERT_TRUE(parseDnsResponse(cn.bytes(), r));
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_EQ(r.addresses[0].address, "5.6.7.8");
  ASSERT_EQ(r.cnames.size(), 1u);
  EXPECT_EQ(r.cnames[0], "b.example");
}

TEST(DnsMessage, Names) {
  EXPECT_EQ(rcodeName(3), "NXDOMAIN");
  EXPECT_EQ(rcodeName(9), "RCODE9");
  EXPECT_EQ(rrTypeName(65), "HTTPS");
  EXPECT_EQ(rrTypeName(257), "TYPE257");
  struct { const char* n; bool local; } cases[] = {
      {"nas", true}, {"nas.", true}, {"printer.HOME.arpa", true}, {"nas.home.arpa", true},
      {"home.arpa", false}, {"example.com", false}, {"...", false}, {"", false}, {"x.corp", true},
  };
  for (auto& c : cases) EXPECT_EQ(isLocalDnsName(c.n), c.local) << c.n;
}

TEST(DnsMessage, LocalPtr) {
  uint8_t out[1232];
  auto loop = test::query(1, "1.0.0.127.in-addr.arpa", 12);
  size_t n = answerLocalPtr(nullptr, loop, out);
  ASSERT_EQ(n, loop.size());
  EXPECT_EQ(out[3], 0x83);
  EXPECT_TRUE(out[2] & 0x80);
  EXPECT_EQ(answerLocalPtr(nullptr, test::query(1, "8.8.8.8.in-addr.arpa", 12), out), 0u);
  EXPECT_EQ(answerLocalPtr(nullptr, test::query(1, "example.com", 1), out), 0u);
  EXPECT_EQ(answerLocalPtr(nullptr, test::query(1, "1.0.0.127.in-addr.arpa", 12, 3), out), 0u);
  EXPECT_GT(answerLocalPtr(nullptr, test::query(1, "1.0.0.10.in-addr.arpa", 12), out), 0u);

  std::string v6loop;
  for (int i = 0; i < 32; ++i) v6loop += (i == 0 ? "1." : "0.");
  EXPECT_GT(answerLocalPtr(nullptr, test::query(1, v6loop + "ip6.arpa", 12), out), 0u);
  EXPECT_EQ(answerLocalPtr(nullptr, test::query(1, v6loop.substr(2) + "ip6.arpa", 12), out), 0u);

  FakeIpPool pool("198.18.0.0/24", 65536);
  size_t idx = pool.allocate("example.com");
  std::string rev = std::to_string(idx) + ".0.18.198.in-addr.arpa";
  n = answerLocalPtr(&pool, test::query(1, rev, 12), out);
  ASSERT_GT(n, 0u);
  DnsResponse r;
  ASSERT_TRUE(parseDnsResponse(std::span<const uint8_t>(out, n), r));
  EXPECT_EQ(out[7], 1);  // one answer
  EXPECT_EQ(test::ptrTarget(std::span<const uint8_t>(out, n)), "example.com");
  std::string other = std::to_string((idx + 1) % 254 + 1) + ".0.18.198.in-addr.arpa";
  n = answerLocalPtr(&pool, test::query(1, other, 12), out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[3] & 0x0F, 3);
}

TEST(DnsMessage, ErrorReply) {
  uint8_t out[64];
  auto q = test::query(5, "x.y", 15);
  size_t n = buildErrorReply(q, out, 2);
  ASSERT_EQ(n, q.size());
  EXPECT_EQ(out[3], 0x82);
  EXPECT_EQ(buildErrorReply(q, std::span<uint8_t>(out, 10), 2), 0u);
}

}  // namespace
}  // namespace quor
