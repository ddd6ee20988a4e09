#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/fnv_hash.h"

#include "outbound/groups/load_balancer.h"

namespace quor {
namespace {

TEST(LoadBalancer, ConsistentHashingKeysByHostOrAddressAndSurvivesDeadMembers) {
  LoadBalancer lb(LbStrategy::ConsistentHashing);
  lb.rebuild({"a", "b", "c"});
  EXPECT_TRUE(lb.ring.empty()) << "a group that never balances holds no ring";
  auto all = [](uint64_t) { return true; };
  auto first = lb.pick(Endpoint::fromHost("video.example", 443), all);
  ASSERT_TRUE(first);
  EXPECT_EQ(lb.ring.size(), 3u * LoadBalancer::kPointsPerMember);
  // Points are keyed "<member>#<j>" and sorted by hash.
  EXPECT_TRUE(std::is_sorted(lb.ring.begin(), lb.ring.end()));
  EXPECT_NE(std::find(lb.ring.begin(), lb.ring.end(), std::pair<uint64_t, uint64_t>{fnv1a64("b#159"), 1}),
            lb.ring.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lb.pick(Endpoint::fromHost("video.example", 443), all), first);
  // An address-only target is keyed by its address text: same key, same member.
  auto byIp = lb.pick(Endpoint::fromIp("10.0.0.7", 80, false), all);
  EXPECT_EQ(lb.pick(Endpoint::fromHost("10.0.0.7", 1), all), byIp);
  // Different hosts spread over more than one member.
  std::map<uint64_t, int> hits;
  for (int i = 0; i < 200; ++i) ++hits[*lb.pick(Endpoint::fromHost("h" + std::to_string(i) + ".test", 80), all)];
  EXPECT_EQ(hits.size(), 3u);
  // The chosen member dead: the walk moves on; every member dead: the ring position.
  auto notFirst = [&](uint64_t i) { return i != *first; };
  auto moved = lb.pick(Endpoint::fromHost("video.example", 443), notFirst);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first);
  EXPECT_EQ(lb.pick(Endpoint::fromHost("video.example", 443), [](uint64_t) { return false; }), first);
  // New members: a new ring at the next pick, the same for the same names.
  lb.rebuild({"a", "b", "c"});
  EXPECT_EQ(lb.pick(Endpoint::fromHost("video.example", 443), all), first);
  lb.rebuild({});
  EXPECT_FALSE(lb.pick(Endpoint::fromHost("video.example", 443), all));
}

TEST(LoadBalancer, RoundRobinAlternatesAndSkipsDeadMembers) {
  LoadBalancer lb(LbStrategy::RoundRobin);
  lb.rebuild({"a", "b", "c"});
  EXPECT_TRUE(lb.ring.empty());
  Endpoint t = Endpoint::fromHost("x.test", 80);
  std::vector<uint64_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(*lb.pick(t, [](uint64_t) { return true; }));
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 0, 1, 2}));
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(*lb.pick(t, [](uint64_t i) { return i != 1; }));
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 2, 0, 2}));
  // Nothing alive: members are still handed out in turn.
  lb.counter = 0;
  EXPECT_EQ(*lb.pick(t, [](uint64_t) { return false; }), 0u);
  EXPECT_EQ(*lb.pick(t, [](uint64_t) { return false; }), 1u);
  LoadBalancer empty(LbStrategy::RoundRobin);
  EXPECT_FALSE(empty.pick(t, [](uint64_t) { return true; }));
}

}  // namespace
}  // namespace quor
