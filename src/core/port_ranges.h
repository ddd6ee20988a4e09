// The port lists of UDP port hopping: ranges in the order written.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

struct PortRanges {
  std::vector<std::pair<uint16_t, uint16_t>> ranges;  // (low, high), 1 <= low <= high

  bool empty() const { return ranges.empty(); }
  uint64_t count() const;
  // Index i across the ranges; past the end the first range's low port, 0
  // without ranges.
  uint16_t portAt(uint64_t i) const;
};

// "443", "20000-30000", "443;8443", "443, 8443": items split at ',' and ';',
// spaces allowed around the numbers, one trailing separator. True when at
// least one range was read and nothing was wrong.
bool parsePortRanges(std::string_view text, PortRanges& out);

}  // namespace quor
