#include "dns/dns_query_log.h"

#include <gtest/gtest.h>

#include "dns/test_dns_util.h"

namespace quor {
namespace {

TEST(DnsQueryLog, RingNumbering) {
  DnsRecentLog ring(1000);
  for (int i = 0; i < 1001; ++i) ring.append(DnsQueryRecord{});
  auto first = ring.since(0, 10);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front().first, 2u);
  EXPECT_EQ(first.back().first, 11u);
  EXPECT_TRUE(ring.since(1001, 10).empty());
  EXPECT_EQ(ring.latestSeq(), 1001u);
  DnsRecentLog off(0);
  EXPECT_EQ(off.append(DnsQueryRecord{}), 0u);
}

TEST(DnsQueryLog, AnswersQueriesReplies) {
  DnsRecentLog ring(100);
  DnsQueryLog log(ring);
  Endpoint client = Endpoint::fromIp("127.0.0.1", 4000, false);
  auto q = test::query(0x77, "a.test", 1);
  test::ReplyBuilder rb(0x77, "a.test", 1);
  rb.a("198.18.0.9", 1);
  log.addAnswer(client, q, rb.bytes(), "fake-ip");
  auto recs = ring.since(0, 10);
  ASSERT_EQ(recs.size(), 1u);
  auto& r = recs[0].second;
  EXPECT_TRUE(r.fakeIp);
  EXPECT_EQ(r.upstream, "fake-ip");
  EXPECT_EQ(r.rcode, "NOERROR");
  EXPECT_EQ(r.domain, "a.test");
  EXPECT_EQ(r.qtype, "A");
  EXPECT_EQ(r.answers, std::vector<std::string>{"198.18.0.9"});
  EXPECT_EQ(r.client, "127.0.0.1");

  // A forwarded query: a reply with another id leaves it pending.
  log.addQuery(client, q, "10.0.0.1");
  test::ReplyBuilder other(0x78, "a.test", 1);
  log.addReply(client, other.bytes());
  EXPECT_EQ(log.pendingCount(), 1u);
  log.addReply(client, rb.bytes());
  EXPECT_EQ(log.pendingCount(), 0u);
  recs = ring.since(1, 10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].second.upstream, "10.0.0.1");
  EXPECT_EQ(recs[0].second.answers.size(), 1u);

  // Same client, port and id twice: the first is completed as TIMEOUT.
  log.addQuery(client, q, "u");
  log.addQuery(client, q, "u");
  recs = ring.since(2, 10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].second.rcode, "TIMEOUT");
  // A reply that does not parse is SERVFAIL.
  log.addReply(client, test::Bytes{0x00, 0x77, 0x80});
  EXPECT_EQ(ring.since(3, 10).at(0).second.rcode, "SERVFAIL");
}

TEST(DnsQueryLog, PendingLimitCompletesOldest) {
  DnsRecentLog ring(2000);
  DnsQueryLog log(ring);
  for (int i = 0; i < 513; ++i)
    log.addQuery(Endpoint::fromIp("127.0.0.1", uint16_t(1000 + i), false), test::query(1, "x.test", 1), "u");
  EXPECT_EQ(log.pendingCount(), 512u);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.since(0, 1)[0].second.rcode, "TIMEOUT");
}

TEST(DnsQueryLog, ServerText) {
  EXPECT_EQ(dnsServerText(Endpoint::fromIp("1.1.1.1", 53, false)), "1.1.1.1");
  EXPECT_EQ(dnsServerText(Endpoint::fromIp("2001:db8::1", 5353, true)), "[2001:db8::1]:5353");
}

}  // namespace
// A fake-IP answer logged from what the pool told the client gives the very
// record that logging the query and the pool's reply gives.
TEST(DnsQueryLog, FakeIpAnswerFromThePoolMatchesTheParsedReply) {
  struct Case { std::string name; uint16_t qtype; };
  std::vector<Case> cases = {{"a.test", 1}, {"a.test", 1}, {"v6.test", 28}, {"svc.test", 64}, {"h.test", 65}};
  // Addresses with one-, two- and three-digit parts.
  for (int i = 0; i < 300; ++i) cases.push_back({"n" + std::to_string(i) + ".example.com", 1});
  FakeIpPool pool("198.18.0.0/15", 65536);
  Endpoint client = Endpoint::fromIp("10.0.0.2", 5353, false);
  for (auto& c : cases) {
    DnsRecentLog parsed(10), told(10);
    DnsQueryLog byReply(parsed), byPool(told);
    auto q = test::query(0x42, c.name, c.qtype);
    uint8_t out[512];
    FakeIpAnswer facts;
    size_t n = pool.answer(q, out, &facts);
    ASSERT_GT(n, 0u) << c.name;
    byReply.addAnswer(client, q, ByteSpan(out, n), "fake-ip");
    byPool.addFakeIpAnswer(client, facts);
    auto a = parsed.since(0, 10), b = told.since(0, 10);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const auto &x = a[0].second, &y = b[0].second;
    EXPECT_EQ(y.domain, x.domain);
    EXPECT_EQ(y.qtype, x.qtype);
    EXPECT_EQ(y.answers, x.answers) << c.name;
    EXPECT_EQ(y.fakeIp, x.fakeIp);
    EXPECT_EQ(y.cached, x.cached);
    EXPECT_EQ(y.upstream, x.upstream);
    EXPECT_EQ(y.durationMs, x.durationMs);
    EXPECT_EQ(y.rcode, x.rcode);
    EXPECT_EQ(y.client, x.client);
    EXPECT_TRUE(y.path.empty());
  }
}

}  // namespace quor
