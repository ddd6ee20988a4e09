// First packets of flows for the diversion tests.
#pragma once

#include <cstdint>
#include <vector>

namespace quor::divert_test {

inline std::vector<uint8_t> v4(bool udp, const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
                               uint8_t tcpFlags = 0x02) {
  std::vector<uint8_t> p(udp ? 28 : 40, 0);
  p[0] = 0x45;
  p[9] = udp ? 17 : 6;
  for (int i = 0; i < 4; ++i) p[12 + i] = src[i], p[16 + i] = dst[i];
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport), p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
  if (!udp) p[33] = tcpFlags;
  return p;
}

inline std::vector<uint8_t> v6(bool udp, uint8_t dstFirst, uint16_t sport, uint8_t tcpFlags = 0x02) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[6] = udp ? 17 : 6;
  p[8] = 0x20, p[9] = 0x01, p[23] = 2;
  p[24] = dstFirst, p[39] = 1;
  p[40] = uint8_t(sport >> 8), p[41] = uint8_t(sport), p[43] = 80;
  if (!udp) p[53] = tcpFlags;
  return p;
}

}  // namespace quor::divert_test
