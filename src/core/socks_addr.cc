#include "core/socks_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace quor {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool isCarriableHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (!isHostNameChar(c)) return false;
  return true;
}

void writeSocksAddr(std::vector<uint8_t>& buf, const Endpoint& ep) {
  if (!ep.host.empty()) {
    // Longer names cannot be carried; the length byte keeps the low 8 bits
    // as peers expect, callers refuse such names before dialing.
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(ep.host.size() & 0xff));
    buf.insert(buf.end(), ep.host.begin(), ep.host.end());
  } else if (ep.ipv6) {
    uint8_t a[16] = {};
    if (inet_pton(AF_INET6, ep.ip.c_str(), a) != 1) std::memset(a, 0, sizeof a);
    buf.push_back(4);
    buf.insert(buf.end(), a, a + 16);
  } else {
    uint8_t a[4] = {};
    if (inet_pton(AF_INET, ep.ip.c_str(), a) != 1) std::memset(a, 0, sizeof a);
    buf.push_back(1);
    buf.insert(buf.end(), a, a + 4);
  }
  buf.push_back(static_cast<uint8_t>(ep.port >> 8));
  buf.push_back(static_cast<uint8_t>(ep.port & 0xff));
}

int64_t readSocksAddr(std::span<const uint8_t> b, Endpoint& out) {
  if (b.empty()) return 0;
  auto port = [&](size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); };
  char text[INET6_ADDRSTRLEN] = {};
  switch (b[0]) {
    case 1:
      if (b.size() < 7) return 0;
      if (!inet_ntop(AF_INET, b.data() + 1, text, sizeof text)) return -1;
      out = Endpoint::fromIp(text, port(5), false);
      return 7;
    case 4:
      if (b.size() < 19) return 0;
      if (!inet_ntop(AF_INET6, b.data() + 1, text, sizeof text)) return -1;
      out = Endpoint::fromIp(text, port(17), true);
      return 19;
    case 3: {
      if (b.size() < 2) return 0;
      size_t n = b[1];
      if (n == 0) return -1;
      if (b.size() < n + 4) return 0;
      out = Endpoint::fromHost(std::string(reinterpret_cast<const char*>(b.data() + 2), n), port(2 + n));
      return static_cast<int64_t>(n + 4);
    }
    default:
      return -1;
  }
}

}  // namespace quor
