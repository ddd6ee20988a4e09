#include "diag/stun_codec.h"

#include <arpa/inet.h>

#include <cstring>

namespace quor::diag {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::vector<uint8_t> buildStunBindingRequest(const StunTransactionId& id, bool changeIp, bool changePort) {
  bool change = changeIp || changePort;
  std::vector<uint8_t> m = {0x00, 0x01, 0x00, uint8_t(change ? 8 : 0), 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  if (change) m.insert(m.end(), {0x00, 0x03, 0x00, 0x04, 0, 0, 0, uint8_t((changeIp ? 4 : 0) | (changePort ? 2 : 0))});
  return m;
}

std::optional<Endpoint> parseStunAddress(std::span<const uint8_t> v, const uint8_t* xorKey) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  size_t alen = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (alen == 0 || v.size() < 4 + alen) return std::nullopt;
  uint16_t port = be16(&v[2]);
  uint8_t addr[16];
  for (size_t i = 0; i < alen; ++i) addr[i] = v[4 + i] ^ (xorKey ? xorKey[i] : 0);
  if (xorKey) port ^= 0x2112;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
  return Endpoint::fromIp(text, port, family == 2);
}

std::optional<StunBindingResult> parseStunBindingResponse(std::span<const uint8_t> b, const StunTransactionId& id) {
  if (b.size() < 20 || be16(&b[0]) != 0x0101) return std::nullopt;
  size_t end = 20 + size_t(be16(&b[2]));
  if (end > b.size() || std::memcmp(&b[8], id.data(), id.size()) != 0) return std::nullopt;
  if (end - 20 < 4) return std::nullopt;
  const uint8_t* key = &b[4];
  std::optional<Endpoint> plain, xored, other;
  bool otherFromOtherAddress = false;
  for (size_t off = 20; off + 4 <= end;) {
    uint16_t type = be16(&b[off]);
    size_t n = be16(&b[off + 2]);
    if (off + 4 + n > end) break;
    auto value = b.subspan(off + 4, n);
    if (type == 0x0001) {
      plain = parseStunAddress(value, nullptr);
    } else if (type == 0x0020) {
      xored = parseStunAddress(value, key);
    } else if (type == 0x802C) {
      other = parseStunAddress(value, nullptr);
      otherFromOtherAddress = true;
    } else if (type == 0x0005 && !otherFromOtherAddress && !other) {
      other = parseStunAddress(value, nullptr);
    }
    off += 4 + ((n + 3) & ~size_t(3));
  }
  std::optional<Endpoint> mapped = xored ? xored : plain;
  if (!mapped) return std::nullopt;
  return StunBindingResult{*mapped, other};
}

}  // namespace quor::diag
