#include "script/cron_expression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quor::script {
namespace {

// Calendar arithmetic in the tests runs in UTC so the expected instants are fixed.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz, hadTz_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static int64_t at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(CronTest, RejectsInvalidExpressionsWithTheirMessages) {
  const std::string fields = "cronexp needs 5 fields (min hour day month weekday) or 6 (with seconds first)";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"", fields},
      {"* * * *", fields},
      {"* * * * * * *", fields},
      {"60 * * * * *", "invalid seconds field"},
      {"x * * * * *", "invalid seconds field"},
      {"10-5 * * * *", "invalid cronexp '10-5 * * * *'"},
      {"*/0 * * * *", "invalid cronexp '*/0 * * * *'"},
      {"60 * * * *", "invalid cronexp '60 * * * *'"},
      {"1,,2 * * * *", "invalid cronexp '1,,2 * * * *'"},
      {"mon * * * *", "invalid cronexp 'mon * * * *'"},
      {"*/ * * * *", "invalid cronexp '*/ * * * *'"},
      {"*/+5 * * * *", "invalid cronexp '*/+5 * * * *'"},
      {"*/2147483648 * * * *", "invalid cronexp '*/2147483648 * * * *'"},
      {"4294967296 * * * *", "invalid cronexp '4294967296 * * * *'"},
      {"0 24 * * *", "invalid cronexp '0 24 * * *'"},
      {"0 0 0 * *", "invalid cronexp '0 0 0 * *'"},
      {"0 0 * 13 *", "invalid cronexp '0 0 * 13 *'"},
      {"0 0 * * 8", "invalid cronexp '0 0 * * 8'"},
      {"0 0 * * funday", "invalid cronexp '0 0 * * funday'"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parseCronExpression(c.text, err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

TEST_F(CronTest, ParsesFieldsStepsNamesAndSundaySeven) {
  std::string err;
  auto s = parseCronExpression("  5/20   9-17/4 * JAN,mar-May mon-fri ", err);
  ASSERT_TRUE(s) << err;
  EXPECT_FALSE(s->hasSeconds);
  EXPECT_EQ(s->seconds.count(), 1u);
  EXPECT_TRUE(s->seconds.test(0));
  EXPECT_EQ(s->minutes.count(), 3u);
  EXPECT_TRUE(s->minutes.test(5) && s->minutes.test(25) && s->minutes.test(45));
  EXPECT_TRUE(s->hours.test(9) && s->hours.test(13) && s->hours.test(17));
  EXPECT_EQ(s->hours.count(), 3u);
  EXPECT_TRUE(s->months.test(1) && s->months.test(3) && s->months.test(4) && s->months.test(5));
  EXPECT_EQ(s->months.count(), 4u);
  EXPECT_EQ(s->weekdays.to_ulong(), 0b0111110u);
  EXPECT_TRUE(s->anyDayOfMonth);
  EXPECT_FALSE(s->anyWeekday);

  auto sun = parseCronExpression("0 9 * * 7", err);
  ASSERT_TRUE(sun);
  EXPECT_EQ(sun->weekdays.to_ulong(), 1u);
  auto six = parseCronExpression("30 */15 * * ? *", err);
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->hasSeconds);
  EXPECT_TRUE(six->anyDayOfMonth && six->anyWeekday);
  EXPECT_TRUE(six->seconds.test(30));
  EXPECT_EQ(six->seconds.count(), 1u);
}

TEST_F(CronTest, NextFireTable) {
  // 2026-03-13 is a Friday.
  struct Case {
    const char* expr;
    int64_t after;
    std::optional<int64_t> next;
  } cases[] = {
      {"*/15 * * * *", at(2026, 3, 10, 10, 7, 12), at(2026, 3, 10, 10, 15, 0)},
      {"*/15 * * * *", at(2026, 3, 10, 10, 45, 0), at(2026, 3, 10, 11, 0, 0)},
      {"30 */15 * * * *", at(2026, 3, 10, 10, 7, 12), at(2026, 3, 10, 10, 15, 30)},
      {"30 */15 * * * *", at(2026, 3, 10, 10, 15, 29), at(2026, 3, 10, 10, 15, 30)},
      {"* * * * * *", at(2026, 3, 10, 10, 15, 29), at(2026, 3, 10, 10, 15, 30)},
      // Saturday 14th: next weekday 09:00 is Monday the 16th.
      {"0 9 * * mon-fri", at(2026, 3, 14, 8, 0, 0), at(2026, 3, 16, 9, 0, 0)},
      {"0 9 * * sun", at(2026, 3, 14, 8, 0, 0), at(2026, 3, 15, 9, 0, 0)},
      {"0 9 * * 7", at(2026, 3, 14, 8, 0, 0), at(2026, 3, 15, 9, 0, 0)},
      // Both day fields restricted: the 13th or a Friday.
      {"0 0 13 * fri", at(2026, 3, 13, 0, 0, 0), at(2026, 3, 20, 0, 0, 0)},
      {"0 0 13 * fri", at(2026, 3, 20, 0, 0, 0), at(2026, 3, 27, 0, 0, 0)},
      {"0 0 13 * fri", at(2026, 3, 27, 0, 0, 0), at(2026, 4, 3, 0, 0, 0)},
      {"0 0 13 * fri", at(2026, 4, 10, 0, 0, 0), at(2026, 4, 13, 0, 0, 0)},
      {"0 0 13 * *", at(2026, 3, 13, 0, 0, 0), at(2026, 4, 13, 0, 0, 0)},
      {"0 0 * * fri", at(2026, 3, 13, 0, 0, 0), at(2026, 3, 20, 0, 0, 0)},
      {"0 0 29 2 *", at(2026, 3, 1, 0, 0, 0), std::nullopt},
      {"0 0 29 2 *", at(2027, 3, 1, 0, 0, 0), at(2028, 2, 29, 0, 0, 0)},
      {"0 0 30 2 *", at(2026, 1, 1, 0, 0, 0), std::nullopt},
      {"0 0 1 jan *", at(2026, 1, 1, 0, 0, 0), at(2027, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    std::string err;
    auto cron = parseCronExpression(c.expr, err);
    ASSERT_TRUE(cron) << c.expr << ": " << err;
    EXPECT_EQ(nextCronFire(*cron, c.after), c.next) << c.expr << " after " << c.after;
  }
}

}  // namespace
}  // namespace quor::script
