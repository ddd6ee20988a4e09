#include "core/ip_addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace quor {

bool parseIp(std::string_view text, uint8_t out[16], bool& ipv6) {
  // inet_pton needs a terminated copy; an embedded NUL would cut it short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  uint8_t a[16] = {};
  if (inet_pton(AF_INET, s.c_str(), a + 12) == 1) {
    std::memcpy(out, a, 16);
    ipv6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) {
    std::memcpy(out, a, 16);
    ipv6 = true;
    return true;
  }
  return false;
}

bool sameIpAddress(std::string_view a, std::string_view b) {
  uint8_t x[16], y[16];
  bool v6a = false, v6b = false;
  if (!parseIp(a, x, v6a) || !parseIp(b, y, v6b)) return a == b;
  // An IPv4-mapped IPv6 address is the IPv4 address.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto unmap = [](uint8_t* v, bool& v6) {
    if (v6 && std::memcmp(v, kMapped, 12) == 0) {
      std::memset(v, 0, 12);
      v6 = false;
    }
  };
  unmap(x, v6a);
  unmap(y, v6b);
  return v6a == v6b && std::memcmp(x, y, 16) == 0;
}

bool isLoopbackHost(std::string_view text) {
  if (text == "localhost" || text == "::1" || text == "[::1]") return true;
  return text.size() > 3 && text.substr(0, 4) == "127.";
}

std::string_view unmappedIpv4(std::string_view text) {
  if (text.size() > 7 && text.substr(0, 7) == "::ffff:" && text.find('.') != std::string_view::npos)
    text.remove_prefix(7);
  return text;
}

}  // namespace quor
