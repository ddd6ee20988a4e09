#include "inbound/divert/flow_table.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

DivertFlow flowTo(const char* ip, uint16_t port) {
  DivertFlow f;
  f.originalDestination = Endpoint::fromIp(ip, port, false);
  return f;
}

TEST(FlowTable, InsertFindAndClosingState) {
  FlowTable t;
  ASSERT_FALSE(t.insert(0x0A000001, 5000, flowTo("10.0.0.1", 80), 1000));  // nothing forgotten
  auto f = t.find(0x0A000001, 5000, 2000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->originalDestination.port, 80);
  EXPECT_FALSE(t.find(0x0A000001, 5001, 2000));
  EXPECT_FALSE(t.touch(0x0A000002, 5000, 2000));
  // FIN from both sides: reclaimed after 10 s even under a 120 s limit ...
  t.noteFin(0x0A000001, 5000, 0);
  t.noteFin(0x0A000001, 5000, 1);
  EXPECT_EQ(t.reclaim(2000 + 9999, 120000), 0u);
  // ... unless a new insert of the key cleared the state and refreshed it.
  t.insert(0x0A000001, 5000, flowTo("10.0.0.1", 443), 11000);
  EXPECT_EQ(t.reclaim(11000 + 10000, 120000), 0u);
  EXPECT_EQ(t.find(0x0A000001, 5000, 21000)->originalDestination.port, 443);
  t.noteFin(0x0A000001, 5000, 0);
  t.noteFin(0x0A000001, 5000, 1);
  EXPECT_EQ(t.reclaim(21000 + 10000, 120000), 1u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTable, ReclaimLimits) {
  struct Case {
    uint64_t idle;
    bool closed;
    uint64_t limit;
    bool removed;
  } cases[] = {
      {120000, false, 120000, true},  {119999, false, 120000, false}, {10000, true, 120000, true},
      {9999, true, 120000, false},    {5000, true, 5000, true},       {4999, true, 5000, false},
  };
  for (const auto& c : cases) {
    FlowTable t;
    t.insert(1, 1, {}, 1000);
    if (c.closed) {
      t.noteFin(1, 1, 0);
      t.noteFin(1, 1, 1);
    }
    EXPECT_EQ(t.reclaim(1000 + c.idle, c.limit), c.removed ? 1u : 0u) << c.idle << " " << c.limit;
  }
  // A refresh with a clock reading later than the reclaim's own is kept (age clamps at 0).
  FlowTable t;
  t.insert(1, 1, {}, 0);
  t.find(1, 1, 200000);
  EXPECT_EQ(t.reclaim(199000, 60000), 0u);
}

TEST(FlowTable, FullTableForgetsTheLeastRecentlyUsedEntry) {
  FlowTable t(4);
  for (uint16_t p = 1; p <= 4; ++p) EXPECT_FALSE(t.insert(1, p, {}, 0));
  t.touch(1, 1, 10);
  t.find(1, 2, 20);
  // 3 is the least recently used, a live flow.
  EXPECT_TRUE(t.insert(2, 1, {}, 30));
  EXPECT_FALSE(t.touch(1, 3, 30));
  EXPECT_EQ(t.size(), 4u);
  // 4 next; closed on both sides and idle 10 s, it is no live flow.
  t.noteFin(1, 4, 0);
  t.noteFin(1, 4, 1);
  EXPECT_FALSE(t.insert(2, 2, {}, 10000));
  EXPECT_FALSE(t.touch(1, 4, 10000));
  // An existing key is replaced in place, even when full.
  EXPECT_FALSE(t.insert(2, 1, flowTo("1.1.1.1", 1), 10001));
  EXPECT_EQ(t.find(2, 1, 10001)->originalDestination.port, 1);
  EXPECT_EQ(t.size(), 4u);
  // Erased and reclaimed entries leave the order too.
  t.erase(1, 1);
  EXPECT_EQ(t.reclaim(200000, 60000), 3u);
  EXPECT_EQ(t.size(), 0u);
  for (uint16_t p = 1; p <= 4; ++p) EXPECT_FALSE(t.insert(3, p, {}, 200000));
  EXPECT_TRUE(t.insert(3, 5, {}, 200001));
  EXPECT_FALSE(t.touch(3, 1, 200001));
}

// A live flow a full table forgets is kept in brief (its socket, the rules'
// generation, its owner shared with the program's other flows) until its
// next datagram takes it back; one closed and idle is not, and the
// forgotten ones leave with the idle and at a stop.
TEST(FlowTable, ForgottenLiveFlowsAreKeptInBriefUntilTakenBack) {
  FlowTable t(2);
  auto flowOf = [](uint16_t port) {
    DivertFlow f;
    f.process = {42, "app", "/opt/app", 1000u + port};
    return f;
  };
  for (uint16_t p = 1; p <= 50; ++p) t.insert(1, p, flowOf(p), p, 7);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.forgottenCount(), 48u);
  auto f = t.recall(1, 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->socket, 1010u);
  EXPECT_EQ(f->generation, 7u);
  ASSERT_TRUE(f->process);
  EXPECT_EQ(f->process->path, "/opt/app");
  EXPECT_EQ(f->process.get(), t.recall(1, 11)->process.get()) << "one copy of the owner for all its flows";
  EXPECT_FALSE(t.recall(1, 10)) << "taken back once";
  EXPECT_FALSE(t.recall(1, 50)) << "still in the table";
  // Taken back into the table: no longer among the forgotten.
  t.insert(1, 12, flowOf(12), 60, 7);
  EXPECT_FALSE(t.recall(1, 12));
  // Closed on both sides and idle: not kept.
  FlowTable c(1);
  c.insert(1, 1, flowOf(1), 0);
  c.noteFin(1, 1, 0);
  c.noteFin(1, 1, 1);
  EXPECT_FALSE(c.insert(1, 2, flowOf(2), FlowTable::kClosedIdleMs));
  EXPECT_FALSE(c.recall(1, 1));
  // Idle ones leave with a reclaim, all with a clear.
  EXPECT_EQ(t.reclaim(40 + 60000, 60000), 0u);
  EXPECT_FALSE(t.recall(1, 20));
  EXPECT_TRUE(t.recall(1, 45));
  t.clear();
  EXPECT_EQ(t.forgottenCount(), 0u);
}

}  // namespace
}  // namespace quor
