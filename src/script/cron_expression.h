// Cron expressions of [Script] cron rules: five fields (minute hour day
// month weekday) or six with seconds first, and the search for the next
// second at which one fires, in local time.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::script {

struct CronSpec {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> daysOfMonth;  // bits 1..31
  std::bitset<13> months;       // bits 1..12
  std::bitset<7> weekdays;      // 0 Sunday .. 6 Saturday
  bool anyDayOfMonth = false;
  bool anyWeekday = false;
  bool hasSeconds = false;
};

// None with `error` set when the text is not a valid expression.
std::optional<CronSpec> parseCronExpression(std::string_view text, std::string& error);

// The first second after `after` (seconds since 1970) at which `cron`
// fires; none when nothing fires within 366 days and one hour.
std::optional<int64_t> nextCronFire(const CronSpec& cron, int64_t after);

}  // namespace quor::script
