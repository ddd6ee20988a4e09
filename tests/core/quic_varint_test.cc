#include "core/quic_varint.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(QuicVarint, ShortestFormAndReadBack) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> wire;
  };
  Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kQuicVarintMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> out{0xee};
    appendQuicVarint(out, c.v);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.wire) << c.v;
    uint64_t back = 0;
    EXPECT_EQ(readQuicVarint(c.wire.data(), c.wire.size(), back), c.wire.size()) << c.v;
    EXPECT_EQ(back, c.v);
    // One byte short of what the prefix announces.
    EXPECT_EQ(readQuicVarint(c.wire.data(), c.wire.size() - 1, back), 0u) << c.v;
  }
}

}  // namespace
}  // namespace quor
