#include "core/wall_clock.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quor {

std::string formatIsoUtc(uint64_t ms) {
  uint64_t secs = ms / 1000;
  int64_t days = static_cast<int64_t>(secs / 86400);
  uint64_t rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian); avoids
  // time_t limits for any 64-bit input.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60,
                     rem % 60, ms % 1000);
}

namespace {
std::atomic<uint64_t (*)()> secondsSource{nullptr};
}  // namespace

void setUnixSecondsForTest(uint64_t (*source)()) { secondsSource.store(source); }

uint64_t unixSeconds() {
  if (auto source = secondsSource.load(std::memory_order_relaxed)) return source();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t wallClockUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quor
