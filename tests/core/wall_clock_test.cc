#include "core/wall_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quor {
namespace {

TEST(FormatIsoUtc, CalendarTable) {
  struct Case {
    uint64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000ull + 7, "2000-02-29T00:00:00.007Z"},           // leap day
      {1709251199999ull, "2024-02-29T23:59:59.999Z"},
      {4102444800000ull, "2100-01-01T00:00:00.000Z"},              // no leap year
      {253402300799999ull, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatIsoUtc(c.ms), c.want);
}

TEST(UnixSeconds, FollowsTheSystemClock) {
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  uint64_t now = unixSeconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace quor
