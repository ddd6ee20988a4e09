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

bool isLoopbackHost(std::string_view text) {
  if (text == "localhost" || text == "::1") return true;
  return text.size() > 3 && text.substr(0, 4) == "127.";
}

}  // namespace quor
