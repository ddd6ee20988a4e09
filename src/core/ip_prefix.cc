#include "core/ip_prefix.h"

#include <cstring>

#include "core/ip_addr.h"

namespace quor {

namespace {

// Optional '-', one or more digits, nothing else; must fit int32.
bool parseLength(std::string_view s, int32_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > int64_t(1) << 31) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool bitsEqual(const uint8_t* a, const uint8_t* b, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i & 7));
    if ((a[i >> 3] & mask) != (b[i >> 3] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IpPrefix::parse(std::string_view text, IpPrefix& out) {
  size_t slash = text.find('/');
  std::string_view addrText = slash == std::string_view::npos ? text : text.substr(0, slash);
  if (slash != std::string_view::npos && slash + 1 == text.size()) return false;
  IpPrefix p;
  if (!parseIp(addrText, p.addr, p.ipv6)) return false;
  int32_t maxLen = p.ipv6 ? 128 : 32;
  if (slash == std::string_view::npos) {
    p.length = maxLen;
  } else if (!parseLength(text.substr(slash + 1), p.length) || p.length < 0 || p.length > maxLen) {
    return false;
  }
  for (int bit = (p.ipv6 ? 0 : 96) + p.length; bit < 128; ++bit) {
    p.addr[bit >> 3] &= static_cast<uint8_t>(~(0x80 >> (bit & 7)));
  }
  out = p;
  return true;
}

bool IpPrefix::contains(const uint8_t a[16], bool isV6) const {
  if (isV6 != ipv6) return false;
  return bitsEqual(addr, a, ipv6 ? 0 : 96, length);
}

bool IpPrefix::containsText(std::string_view text) const {
  uint8_t a[16];
  bool v6 = false;
  return parseIp(text, a, v6) && contains(a, v6);
}

}  // namespace quor
