#include "proxy/trojan/trojan_codec.h"

#include "core/digest.h"
#include "core/encoding.h"
#include "core/socks_addr.h"

namespace quor {

std::string trojanToken(std::string_view password) {
  auto d = sha224(asBytes(password));
  return toHex(d);
}

void writeTrojanRequest(std::string_view token, uint8_t command, const Endpoint& target, std::vector<uint8_t>& out) {
  out.insert(out.end(), token.begin(), token.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  writeSocksAddr(out, target);
  out.push_back('\r');
  out.push_back('\n');
}

void writeTrojanUdpFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  writeSocksAddr(out, target);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
}

int64_t readTrojanUdpFrame(std::span<const uint8_t> b, Endpoint& from, std::span<const uint8_t>& payload) {
  Endpoint ep;
  int64_t a = readSocksAddr(b, ep);
  if (a <= 0) return a;
  const size_t at = static_cast<size_t>(a);
  if (b.size() < at + 4) return 0;
  if (b[at + 2] != '\r' || b[at + 3] != '\n') return -1;
  const size_t len = (size_t(b[at]) << 8) | b[at + 1];
  if (b.size() < at + 4 + len) return 0;
  from = std::move(ep);
  payload = b.subspan(at + 4, len);
  return static_cast<int64_t>(at + 4 + len);
}

}  // namespace quor
