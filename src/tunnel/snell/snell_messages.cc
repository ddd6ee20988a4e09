#include "tunnel/snell/snell_messages.h"

#include <arpa/inet.h>

#include "core/ip_addr.h"

namespace quor::snell {

namespace {

// Server texts reach the log: printable ASCII only, and not too long.
constexpr size_t kMaxLoggedMessage = 128;

std::string printable(std::span<const uint8_t> bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  const size_t n = std::min(bytes.size(), kMaxLoggedMessage);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      s.push_back(char(c));
    } else {
      s += "\\x";
      s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 15]);
    }
  }
  if (bytes.size() > n) s += "...";
  return s;
}

}  // namespace

bool encodeRequest(uint8_t command, std::span<const uint8_t> userkey, const Endpoint* target,
                   std::vector<uint8_t>& out) {
  if (userkey.size() > 255) return false;
  const std::string& text = target ? (target->host.empty() ? target->ip : target->host) : std::string();
  if (target && (text.empty() || text.size() > 255)) return false;
  out.push_back(1);
  out.push_back(command);
  out.push_back(uint8_t(userkey.size()));
  out.insert(out.end(), userkey.begin(), userkey.end());
  if (target) {
    out.push_back(uint8_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(uint8_t(target->port >> 8));
    out.push_back(uint8_t(target->port));
  }
  return true;
}

bool parseReply(std::span<const uint8_t> reply, size_t& count, std::string& error) {
  count = 0;
  if (reply.empty()) {
    error = "empty reply";
    return false;
  }
  if (reply[0] == 0) {
    count = 1;
    return true;
  }
  if (reply[0] == 2) {
    if (reply.size() < 3 || reply.size() != size_t(reply[2]) + 3) {
      error = "malformed server error reply";
      return false;
    }
    error = "server rejected (code " + std::to_string(reply[1]) + "): " + printable(reply.subspan(3));
    return false;
  }
  error = "unknown reply " + std::to_string(reply[0]);
  return false;
}

bool encodeUdpPacket(const Endpoint& target, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.push_back(1);
  if (!target.ip.empty()) {
    uint8_t addr[16];
    bool v6 = false;
    if (!parseIp(target.ip, addr, v6)) {
      out.resize(start);
      return false;
    }
    out.push_back(0);
    out.push_back(v6 ? 6 : 4);
    out.insert(out.end(), v6 ? addr : addr + 12, addr + 16);
  } else if (!target.host.empty() && target.host.size() <= 255) {
    out.push_back(uint8_t(target.host.size()));
    out.insert(out.end(), target.host.begin(), target.host.end());
  } else {
    out.resize(start);
    return false;
  }
  out.push_back(uint8_t(target.port >> 8));
  out.push_back(uint8_t(target.port));
  out.insert(out.end(), data.begin(), data.end());
  return true;
}

// At least 8 bytes, and the family's own header: an IPv4 packet carries
// data, an IPv6 one may be empty.
int decodeUdpPacket(std::span<const uint8_t> packet, Endpoint& sender, std::span<const uint8_t>& data) {
  if (packet.size() < 8) return -1;
  const uint8_t family = packet[0];
  if (family != 4 && family != 6) return 0;
  const size_t alen = family == 4 ? 4 : 16;
  if (packet.size() < 1 + alen + 2) return -1;
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family == 4 ? AF_INET : AF_INET6, packet.data() + 1, text, sizeof text)) return -1;
  const uint16_t port = uint16_t(packet[1 + alen] << 8 | packet[2 + alen]);
  sender = Endpoint::fromIp(text, port, family == 6);
  data = packet.subspan(1 + alen + 2);
  return 1;
}

}  // namespace quor::snell
