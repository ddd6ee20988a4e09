#include "core/quic_varint.h"

namespace quor {

size_t quicVarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

void appendQuicVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v > kQuicVarintMax) v = kQuicVarintMax;
  size_t n = quicVarintSize(v);
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

size_t readQuicVarint(const uint8_t* data, size_t len, uint64_t& value) {
  if (len == 0) return 0;
  size_t n = size_t{1} << (data[0] >> 6);
  if (len < n) return 0;
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | data[i];
  value = v;
  return n;
}

bool ByteReader::readQuicVarint(uint64_t& value, ByteReader& rest) const {
  const size_t n = quor::readQuicVarint(data, size, value);
  if (n == 0) return false;
  rest = ByteReader(data + n, size - n);
  return true;
}

}  // namespace quor
