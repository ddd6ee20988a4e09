#include "dns/fake_ip_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dns/test_dns_util.h"

namespace quor {
namespace {

std::string ipOf(const FakeIpPool& p, size_t idx) {
  uint32_t a = p.network() | uint32_t(idx);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string answeredIp(FakeIpPool& pool, const std::string& name) {
  uint8_t out[512];
  auto q = test::query(3, name, 1);
  size_t n = pool.answer(q, out);
  DnsResponse r;
  if (n == 0 || !parseDnsResponse(std::span<const uint8_t>(out, n), r) || r.addresses.empty()) return "";
  return r.addresses[0].address;
}

TEST(FakeIpPool, Ranges) {
  struct { const char* range; bool valid; } cases[] = {
      {"198.18.0.0/15", true}, {"10.0.0.0/8", true}, {"10.0.0.0", false}, {"10.0.0.0/0", false},
      {"10.0.0.0/32", false},  {"1.2.3.4.5/8", false}, {"1..3.4/8", false}, {"1.2.3.256/8", false},
  };
  for (auto& c : cases) EXPECT_EQ(FakeIpPool(c.range, 65536).valid(), c.valid) << c.range;

  FakeIpPool p15("198.18.0.0/15", 65536);
  EXPECT_EQ(p15.capacity(), 65536u);
  EXPECT_TRUE(p15.contains("198.19.255.254"));
  EXPECT_FALSE(p15.contains("198.20.0.1"));
  EXPECT_FALSE(p15.domainOf("198.19.0.1"));
}

TEST(FakeIpPool, AnswersAndStableMapping) {
  FakeIpPool pool("198.18.0.0/15", 65536);
  std::string ip = answeredIp(pool, "Example.com");
  ASSERT_FALSE(ip.empty());
  EXPECT_TRUE(pool.contains(ip));
  EXPECT_EQ(answeredIp(pool, "example.com"), ip);
  EXPECT_EQ(pool.domainOf(ip).value_or(""), "example.com");

  uint8_t out[512];
  auto aaaa = test::query(4, "example.org", 28);
  size_t n = pool.answer(aaaa, out);
  ASSERT_EQ(n, aaaa.size());
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(out[3] & 0x0F, 0);
  EXPECT_EQ(pool.size(), 1u);  // no mapping for AAAA
  EXPECT_EQ(pool.answer(test::query(4, "example.org", 15), out), 0u);

  pool.setAlwaysRealIp({"*.Example.COM", "A.Example.NET"});
  EXPECT_EQ(pool.answer(test::query(4, "a.example.com", 1), out), 0u);
  EXPECT_EQ(pool.answer(test::query(4, "a.example.com", 28), out), 0u);
  EXPECT_EQ(pool.answer(test::query(4, "a.example.net", 1), out), 0u);
  EXPECT_FALSE(answeredIp(pool, "example.com").empty());
}

TEST(FakeIpPool, NeverHandsOutNetworkOrBroadcast) {
  FakeIpPool pool("10.9.8.0/29", 65536);  // 8 addresses, 6 usable
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string ip = answeredIp(pool, "h" + std::to_string(i) + ".test");
    ASSERT_FALSE(ip.empty());
    EXPECT_NE(ip, "10.9.8.0");
    EXPECT_NE(ip, "10.9.8.7");
    seen.insert(ip);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(FakeIpPool("10.0.0.0/31", 65536).allocate("x"), FakeIpPool::npos);
}

TEST(FakeIpPool, LruTakeoverAndRefresh) {
  FakeIpPool pool("10.1.1.0/29", 65536);
  std::vector<std::string> ips;
  for (int i = 0; i < 6; ++i) ips.push_back(answeredIp(pool, "n" + std::to_string(i)));
  // n0 is the least recently used; a lookup of its address protects it.
  EXPECT_EQ(pool.domainOf(ips[0]).value_or(""), "n0");
  EXPECT_EQ(answeredIp(pool, "new"), ips[1]);
  EXPECT_FALSE(pool.domainOf(ips[1]) == std::optional<std::string>("n1"));
  EXPECT_EQ(pool.domainOf(ips[0]).value_or(""), "n0");
}

TEST(FakeIpPool, RestoreSnapshotFlushDirty) {
  FakeIpPool pool("10.2.0.0/24", 65536);
  EXPECT_FALSE(pool.takeDirty());
  EXPECT_EQ(pool.flush(), 0u);
  EXPECT_FALSE(pool.takeDirty());
  size_t n = pool.restore({{5, "a.com"}, {5, "b.com"}, {256, "c.com"}, {0, "d.com"}, {7, ""}, {9, "a.com"}, {10, "e.com"}});
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(pool.takeDirty());
  auto snap = pool.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0], (std::pair<uint64_t, std::string>{5, "a.com"}));
  EXPECT_EQ(snap[1], (std::pair<uint64_t, std::string>{10, "e.com"}));
  EXPECT_EQ(pool.domainOf("10.2.0.5").value_or(""), "a.com");
  EXPECT_EQ(answeredIp(pool, "a.com"), "10.2.0.5");
  EXPECT_FALSE(pool.takeDirty());  // existing mapping: unchanged
  answeredIp(pool, "fresh.com");
  EXPECT_TRUE(pool.takeDirty());
  EXPECT_EQ(pool.flush(), 3u);
  EXPECT_TRUE(pool.takeDirty());
  EXPECT_FALSE(pool.contains("10.2.1.0"));
  EXPECT_TRUE(pool.contains("10.2.0.5"));
  EXPECT_FALSE(pool.domainOf("10.2.0.5"));
}

// Such a name would be logged and saved as text it is not, and come back
// different after a restart: it never gets an address.
TEST(FakeIpPool, NamesOutsideTheHostNameSetGetNoAddress) {
  FakeIpPool pool("198.18.0.0/15", 65536);
  uint8_t out[512];
  for (std::string name : {"caf\xe9.test", "bad\xff\xfe.test", "a\r\n[DNS] forged.test", "sp ace.test"})
    EXPECT_EQ(pool.answer(test::query(3, name, 1), out), 0u) << name;
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.restore({{3, "caf\xe9.test"}, {4, "plain.test"}}), 1u);
  EXPECT_FALSE(pool.domainOf(ipOf(pool, 3)));
  EXPECT_EQ(pool.domainOf(ipOf(pool, 4)).value_or(""), "plain.test");
}

}  // namespace
// Many more names than slots through a small pool, against a model of what
// it must hold: the index finds every mapped name at its slot after
// takeovers, domainOf refreshes, restores and a flush.
TEST(FakeIpPool, IndexFollowsTakeoversAgainstAModel) {
  FakeIpPool pool("10.9.0.0/26", 65536);  // 62 usable slots
  std::map<std::string, std::string> model;  // name -> address
  std::vector<std::string> order;            // least recently used first
  auto use = [&](const std::string& name) {
    std::erase(order, name);
    order.push_back(name);
  };
  uint32_t seed = 7;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string name = "n" + std::to_string((seed >> 8) % 150) + ".test";
    if (i % 7 == 3 && !model.empty()) {
      // A lookup by address refreshes a mapping, as the capture paths do.
      auto it = model.begin();
      std::advance(it, (seed >> 4) % model.size());
      ASSERT_EQ(pool.domainOf(it->second), it->first);
      use(it->first);
      continue;
    }
    std::string ip = answeredIp(pool, name);
    ASSERT_FALSE(ip.empty());
    if (auto it = model.find(name); it != model.end()) {
      ASSERT_EQ(ip, it->second) << name;
    } else {
      if (model.size() == 62) {
        // The least recently used name gave its slot up.
        ASSERT_EQ(ip, model[order.front()]);
        model.erase(order.front());
        order.erase(order.begin());
      }
      model[name] = ip;
    }
    use(name);
    ASSERT_EQ(pool.size(), model.size());
  }
  for (auto& [name, ip] : model) EXPECT_EQ(pool.domainOf(ip), name);
  auto saved = pool.snapshot();
  FakeIpPool again("10.9.0.0/26", 65536);
  EXPECT_EQ(again.restore(saved), model.size());
  for (auto& [name, ip] : model) EXPECT_EQ(answeredIp(again, name), ip);
  EXPECT_EQ(again.flush(), model.size());
  EXPECT_EQ(again.size(), 0u);
  EXPECT_FALSE(answeredIp(again, "fresh.test").empty());
  EXPECT_EQ(again.size(), 1u);
}

}  // namespace quor
