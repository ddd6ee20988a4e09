#include "dispatch/traffic_stats.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quor {
namespace {

// Local noon of a given date, so day keys are stable in any time zone.
uint64_t localMs(int y, int mon, int d, int h = 12, int min = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(std::mktime(&tm)) * 1000;
}

TEST(TrafficStats, BooksEveryKnownDimension) {
  TrafficStats s(300);
  ConnTable::Meta m;
  m.policy = "DIRECT";
  m.sourceIp = "127.0.0.1";
  m.targetIp = "10.0.0.1";
  m.iface = "lo";
  uint64_t now = localMs(2026, 3, 10);
  s.addConnection(m, 10, 20, now);
  EXPECT_EQ(s.dimension(0).count("DIRECT"), 1u);
  EXPECT_EQ(s.dimension(1).size(), 0u);  // empty process not booked
  EXPECT_EQ(s.dimension(3).count("10.0.0.1"), 1u);
  auto rows = s.top(3, now, 200);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].today.up, 10u);
  EXPECT_EQ(rows[0].m5.down, 20u);
  EXPECT_TRUE(s.dirty());
}

TEST(TrafficStats, MinuteWindowsAndPruning) {
  TrafficStats s(300);
  uint64_t now = localMs(2026, 3, 10, 12, 0);
  s.record(0, "a", 1, 0, now - 1440ull * 60000);  // exactly 24 h old: pruned
  s.record(0, "a", 2, 0, now - 1439ull * 60000);  // counts in h24 only
  s.record(0, "a", 4, 0, now);
  s.record(0, "a", 8, 0, now + 1000);  // same minute
  const auto& e = s.dimension(0).at("a");
  EXPECT_EQ(e.minutes.size(), 2u);
  auto rows = s.top(0, now + 1000, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].h24.up, 14u);
  EXPECT_EQ(rows[0].h12.up, 12u);
  EXPECT_EQ(rows[0].m5.up, 12u);
}

TEST(TrafficStats, DaysKeepCurrentAndPreviousMonth) {
  TrafficStats s(300);
  s.record(0, "k", 1, 0, localMs(2025, 11, 30));
  s.record(0, "k", 2, 0, localMs(2025, 12, 31));
  s.record(0, "k", 4, 0, localMs(2026, 1, 15));
  const auto& days = s.dimension(0).at("k").days;
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.begin()->first, 20251231u);
}

TEST(TrafficStats, EvictsLeastRecentTrafficAtKeyLimit) {
  TrafficStats s(2);
  uint64_t now = localMs(2026, 3, 10);
  s.record(0, "big-old", 1000, 0, now - 1500ull * 60000);  // day total, no window bytes
  s.record(0, "small", 1, 0, now);
  s.record(0, "new", 5, 0, now);
  EXPECT_EQ(s.dimension(0).count("big-old"), 0u);
  EXPECT_EQ(s.dimension(0).count("small"), 1u);
  EXPECT_EQ(s.dimension(0).count("new"), 1u);
}

TEST(TrafficStats, TopOrdering) {
  TrafficStats s(300);
  uint64_t now = localMs(2026, 3, 10);
  s.record(0, "b", 5, 0, now);
  s.record(0, "a", 5, 0, now);
  s.record(0, "c", 9, 0, now);
  auto rows = s.top(0, now, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "c");
  EXPECT_EQ(rows[1].key, "a");
  EXPECT_EQ(TrafficStats::parseDimension("iface"), 4u);
  EXPECT_FALSE(TrafficStats::parseDimension("Host").has_value());
}

TEST(TrafficStats, SaveLoadRoundTripAndRefusals) {
  TrafficStats s(300);
  uint64_t now = localMs(2026, 3, 10);
  s.record(1, "curl", 3, 4, now);
  s.record(3, "\xff\xfe", 1, 1, now);  // invalid UTF-8 must not fail the save
  std::string doc = s.save();
  TrafficStats t(300);
  ASSERT_TRUE(t.load(doc));
  EXPECT_FALSE(t.dirty());
  EXPECT_EQ(t.dimension(1).at("curl").windowBytes, 7u);
  EXPECT_EQ(t.save().substr(0, 8), "{\"dims\":");

  const char* bad[] = {
      R"({"version":2,"dims":{}})",
      R"({"version":1.0,"dims":{}})",
      R"({"version":1,"dims":{"host":{"k":{"m":[[5,1,1],[5,1,1]]}}}})",
      R"({"version":1,"dims":{"host":{"k":{"d":[[20260101,1]]}}}})",
      // Counts that no byte total can be: refused, never wrapped into huge numbers.
      R"({"version":1,"dims":{"host":{"k":{"m":[[5,-1,1]]}}}})",
      R"({"version":1,"dims":{"host":{"k":{"d":[[20260101,1,-7]]}}}})",
      R"({"version":1,"dims":{"host":{"k":{"m":[[5,1e30,1]]}}}})",
      R"({"version":1,"dims":{"host":{"k":{"m":[[-5.5,1,1]]}}}})",
      R"({"version":1,"dims":{"host":{"k":{"m":[[5,1,18446744073709551616.0]]}}}})",
      "not json",
  };
  for (const char* b : bad) EXPECT_FALSE(t.load(b)) << b;
  EXPECT_EQ(t.dimension(1).count("curl"), 1u);  // untouched by refusals
  EXPECT_TRUE(t.load(R"({"version":1,"dims":{"proto":{"x":{}},"host":{"h":{"m":[[1,2,3]]}}}})"));
  EXPECT_EQ(t.dimension(3).at("h").windowBytes, 5u);
  EXPECT_TRUE(t.load(R"({"version":1,"dims":{"host":{"h":{"m":[[1,2.0,18446744073709549568.0]]}}}})"));
  EXPECT_EQ(t.dimension(3).at("h").minutes.at(0).down, 18446744073709549568ull);
}

}  // namespace
}  // namespace quor
