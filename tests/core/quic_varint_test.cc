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

TEST(QuicVarint, ByteReaderAdvancesPastTheInteger) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    uint64_t value;
    size_t rest;
  };
  const Case cases[] = {
      {{}, false, 0, 0},
      {{0x40}, false, 0, 0},                 // two bytes announced
      {{0x25}, true, 37, 0},
      {{0x7b, 0xbd, 0xaa}, true, 15293, 1},
      {{0x9d, 0x7f, 0x3e, 0x7d, 0x00}, true, 494878333, 1},
      {{0xc0, 0, 0, 0, 0x40, 0, 0}, false, 0, 0},  // one byte short of eight
  };
  for (const Case& c : cases) {
    ByteReader r(c.in.data(), c.in.size()), rest;
    uint64_t v = 0;
    ASSERT_EQ(r.readQuicVarint(v, rest), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(rest.size, c.rest);
    EXPECT_EQ(rest.data, c.in.data() + c.in.size() - c.rest);
  }
}

}  // namespace
}  // namespace quor
