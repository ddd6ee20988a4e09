// FNV-1a over 64 bits with this system's own start value (not the usual
// offset basis): rule-set names and the load-balance ring are keyed by it,
// so changing it would move cached files and hashed members.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

inline uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace quor
