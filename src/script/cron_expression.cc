#include "script/cron_expression.h"

#include <cctype>
#include <ctime>
#include <limits>
#include <vector>

namespace quor::script {

namespace {

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldDef {
  int lo;
  int hi;
  const char* const* names;
  int nameCount;
};

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits as a 32-bit signed value; none on overflow.
std::optional<int64_t> digitsValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return v;
}

std::optional<int64_t> parseValue(std::string_view s, const FieldDef& def) {
  if (s.empty()) return std::nullopt;
  if (std::isalpha(static_cast<unsigned char>(s[0])) && def.names) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (int i = 0; i < def.nameCount; ++i)
      if (lower == def.names[i]) return def.lo + i;
    return std::nullopt;
  }
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (!isDigits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0)) return std::nullopt;
  }
  return negative ? -v : v;
}

// Sets the field's bits in `out` (indices lo..hi); false when invalid.
template <size_t N>
bool parseField(std::string_view field, const FieldDef& def, std::bitset<N>& out) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    items.push_back(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::string_view item : items) {
    if (item.empty()) return false;
    int64_t step = 1;
    bool stepGiven = false;
    std::string_view range = item;
    size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      std::string_view stepText = item.substr(slash + 1);
      if (!isDigits(stepText)) return false;
      auto v = digitsValue(stepText);
      if (!v || *v < 1) return false;
      step = *v;
      stepGiven = true;
      range = item.substr(0, slash);
    }
    int64_t first = 0;
    int64_t last = 0;
    if (range == "*" || range == "?") {
      first = def.lo;
      last = def.hi;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = parseValue(range.substr(0, dash), def);
      auto b = parseValue(range.substr(dash + 1), def);
      if (!a || !b) return false;
      first = *a;
      last = *b;
    } else {
      auto v = parseValue(range, def);
      if (!v) return false;
      first = *v;
      last = (stepGiven && step > 1) ? def.hi : *v;
    }
    if (first < def.lo || last > def.hi || first > last) return false;
    for (int64_t v = first; v <= last; v += step) out.set(static_cast<size_t>(v));
  }
  return true;
}

bool localTime(int64_t t, std::tm& out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

}  // namespace

std::optional<CronSpec> parseCronExpression(std::string_view text, std::string& error) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) fields.push_back(text.substr(b, i - b));
  }
  if (fields.size() != 5 && fields.size() != 6) {
    error = "cronexp needs 5 fields (min hour day month weekday) or 6 (with seconds first)";
    return std::nullopt;
  }
  CronSpec cron;
  size_t k = 0;
  if (fields.size() == 6) {
    cron.hasSeconds = true;
    if (!parseField(fields[0], FieldDef{0, 59, nullptr, 0}, cron.seconds)) {
      error = "invalid seconds field";
      return std::nullopt;
    }
    k = 1;
  } else {
    cron.seconds.set(0);
  }
  std::bitset<8> weekdays;
  bool ok = parseField(fields[k], FieldDef{0, 59, nullptr, 0}, cron.minutes) &&
            parseField(fields[k + 1], FieldDef{0, 23, nullptr, 0}, cron.hours) &&
            parseField(fields[k + 2], FieldDef{1, 31, nullptr, 0}, cron.daysOfMonth) &&
            parseField(fields[k + 3], FieldDef{1, 12, kMonthNames, 12}, cron.months) &&
            parseField(fields[k + 4], FieldDef{0, 7, kDayNames, 7}, weekdays);
  if (!ok) {
    error = "invalid cronexp '" + std::string(text) + "'";
    return std::nullopt;
  }
  if (weekdays.test(7)) weekdays.set(0);
  for (size_t d = 0; d < 7; ++d) cron.weekdays.set(d, weekdays.test(d));
  cron.anyDayOfMonth = fields[k + 2] == "*" || fields[k + 2] == "?";
  cron.anyWeekday = fields[k + 4] == "*" || fields[k + 4] == "?";
  return cron;
}

std::optional<int64_t> nextCronFire(const CronSpec& cron, int64_t after) {
  const int64_t horizon = after + 31626000;
  int64_t t = after + 1;
  std::tm tm{};
  if (!localTime(t, tm)) return std::nullopt;
  while (t <= horizon) {
    if (!localTime(t, tm)) return std::nullopt;
    const int64_t toMidnight = 86400 - tm.tm_hour * 3600 - tm.tm_min * 60 - tm.tm_sec;
    if (!cron.months.test(static_cast<size_t>(tm.tm_mon + 1))) {
      t += toMidnight;
      continue;
    }
    const bool domOk = cron.daysOfMonth.test(static_cast<size_t>(tm.tm_mday));
    const bool dowOk = cron.weekdays.test(static_cast<size_t>(tm.tm_wday));
    bool dayOk;
    if (cron.anyDayOfMonth) dayOk = cron.anyWeekday || dowOk;
    else if (cron.anyWeekday) dayOk = domOk;
    else dayOk = domOk || dowOk;
    if (!dayOk) {
      t += toMidnight;
      continue;
    }
    if (!cron.hours.test(static_cast<size_t>(tm.tm_hour))) {
      t += 3600 - tm.tm_min * 60 - tm.tm_sec;
      continue;
    }
    if (!cron.minutes.test(static_cast<size_t>(tm.tm_min))) {
      t += 60 - tm.tm_sec;
      continue;
    }
    // tm_sec may be 60 on a leap second; seconds above 59 never fire.
    for (int s = tm.tm_sec; s <= 59; ++s)
      if (cron.seconds.test(static_cast<size_t>(s))) return t + (s - tm.tm_sec);
    t += 60 - tm.tm_sec;
  }
  return std::nullopt;
}

}  // namespace quor::script
