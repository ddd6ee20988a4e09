// Wall-clock helpers: the current time since 1970-01-01 UTC, ISO-8601 UTC
// stamps.
#pragma once

#include <cstdint>
#include <string>

namespace quor {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for milliseconds since 1970-01-01 UTC.
std::string formatIsoUtc(uint64_t unixMs);

// Current system time in whole seconds since 1970-01-01 UTC.
uint64_t unixSeconds();
// Makes unixSeconds() answer from `source` (a test holding time still);
// null restores the system clock.
void setUnixSecondsForTest(uint64_t (*source)());

// Current system time in milliseconds and microseconds since 1970-01-01 UTC:
// the stamps of connection records, notes, DNS logs and traffic minutes.
int64_t wallClockMs();
int64_t wallClockUs();

}  // namespace quor
