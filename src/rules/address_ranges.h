// The address prefixes of a rule set merged into sorted, disjoint ranges:
// a look-up is a short binary search, for IPv4 inside one bucket of a table
// indexed by the address's top 16 bits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ip_prefix.h"

namespace quor {

class AddressRanges {
 public:
  void add(const IpPrefix& prefix);
  // Call once after the last add.
  void build();

  bool empty() const { return v4_.empty() && v6_.empty(); }
  // 16 address bytes with IPv4 in the last 4; families never mix.
  bool contains(const uint8_t addr[16], bool isV6) const;

 private:
  using U128 = unsigned __int128;
  struct Range4 {
    uint32_t lo, hi;
  };
  struct Range6 {
    U128 lo, hi;
  };
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
  std::vector<uint32_t> bucket_;  // first range whose end reaches each /16; empty for short lists
};

}  // namespace quor
