// Wall-clock helpers: ISO-8601 UTC stamps and whole Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace quor {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for milliseconds since 1970-01-01 UTC.
std::string formatIsoUtc(uint64_t unixMs);

// Current system time in whole seconds since 1970-01-01 UTC.
uint64_t unixSeconds();

}  // namespace quor
