// An IPv4 or IPv6 address prefix (CIDR), bits after the length cleared.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

struct IpPrefix {
  uint8_t addr[16] = {};  // IPv4 in the last 4 bytes
  int32_t length = 0;     // 0..32 or 0..128
  bool ipv6 = false;

  // "addr" or "addr/len"; `out` is untouched on failure.
  static bool parse(std::string_view text, IpPrefix& out);
  bool contains(const uint8_t addr16[16], bool isV6) const;
  bool containsText(std::string_view text) const;
};

}  // namespace quor
