#include "transport/ws/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::ws {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(WsFrame, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrame, ParseHeader) {
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    MaskRule rule;
    ParseResult want;
    size_t headerLength = 0;
    uint64_t length = 0;
  } cases[] = {
      {"one byte", bytes({0x82}), MaskRule::Client, ParseResult::Partial},
      {"16-bit length with 3 bytes", bytes({0x82, 126, 0x01}), MaskRule::Client, ParseResult::Partial},
      {"64-bit length with 9 bytes", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0}), MaskRule::Client,
       ParseResult::Partial},
      {"mask key missing", bytes({0x82, 0x85, 1, 2, 3}), MaskRule::Server, ParseResult::Partial},
      {"binary 5", bytes({0x82, 5}), MaskRule::Client, ParseResult::Parsed, 2, 5},
      {"masked binary 5", bytes({0x82, 0x85, 1, 2, 3, 4}), MaskRule::Server, ParseResult::Parsed, 6, 5},
      {"16-bit length", bytes({0x02, 126, 0x01, 0x00}), MaskRule::Client, ParseResult::Parsed, 4, 256},
      {"64-bit length, not minimal", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 7}), MaskRule::Client,
       ParseResult::Parsed, 10, 7},
      {"ping of 126 bytes", bytes({0x89, 126, 0, 126}), MaskRule::Client, ParseResult::Invalid},
      {"close without FIN", bytes({0x08, 0}), MaskRule::Client, ParseResult::Invalid},
      {"RSV1", bytes({0xC2, 0}), MaskRule::Client, ParseResult::Invalid},
      {"opcode 3", bytes({0x83, 0}), MaskRule::Client, ParseResult::Invalid},
      {"opcode 11", bytes({0x8B, 0}), MaskRule::Client, ParseResult::Invalid},
      {"unmasked for a server", bytes({0x82, 0}), MaskRule::Server, ParseResult::Invalid},
      {"masked for a client", bytes({0x82, 0x80, 1, 2, 3, 4}), MaskRule::Client, ParseResult::Invalid},
      {"64-bit length with the top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), MaskRule::Client,
       ParseResult::Invalid},
      {"over the payload limit", bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 1}), MaskRule::Client,
       ParseResult::Invalid},
  };
  for (auto& c : cases) {
    FrameHeader h;
    size_t hl = 99;
    EXPECT_EQ(parseHeader(c.in, 16777216, c.rule, h, hl), c.want) << c.name;
    if (c.want != ParseResult::Parsed) {
      EXPECT_EQ(hl, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(hl, c.headerLength) << c.name;
    EXPECT_EQ(h.payloadLength, c.length) << c.name;
  }
  // The top bit is refused even when the limit would allow it.
  FrameHeader h;
  size_t hl;
  EXPECT_EQ(parseHeader(bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), UINT64_MAX, MaskRule::Client, h, hl),
            ParseResult::Invalid);
}

TEST(WsFrame, WritesTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    size_t headerLength;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (auto& c : cases) {
    uint8_t buf[kMaxHeaderSize];
    EXPECT_EQ(writeHeader(Binary, c.length, true, std::nullopt, buf), c.headerLength) << c.length;
    EXPECT_EQ(writeHeader(Binary, c.length, true, MaskKey{1, 2, 3, 4}, buf), c.headerLength + 4) << c.length;
    EXPECT_EQ(buf[0], 0x82);
    EXPECT_EQ(buf[1] & 0x80, 0x80);
    FrameHeader h;
    size_t hl;
    ASSERT_EQ(parseHeader(std::span<const uint8_t>(buf, c.headerLength + 4), UINT64_MAX, MaskRule::Server, h, hl),
              ParseResult::Parsed);
    EXPECT_EQ(h.payloadLength, c.length);
    EXPECT_EQ(h.maskKey, (MaskKey{1, 2, 3, 4}));
  }
  uint8_t buf[kMaxHeaderSize];
  writeHeader(Text, 1, false, std::nullopt, buf);
  EXPECT_EQ(buf[0], 0x01);  // FIN clear
}

TEST(WsFrame, WholeFramesAndMasking) {
  std::vector<uint8_t> payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire = encodeFrame(Binary, payload);
  ASSERT_EQ(wire.size(), 4 + payload.size());
  Frame f;
  size_t consumed = 99;
  EXPECT_EQ(parseFrame(std::span<const uint8_t>(wire.data(), wire.size() - 150), 65536, MaskRule::Client, f, consumed),
            ParseResult::Partial);
  EXPECT_EQ(consumed, 0u);
  wire.push_back(0xAA);  // the next frame's first byte
  ASSERT_EQ(parseFrame(wire, 65536, MaskRule::Client, f, consumed), ParseResult::Parsed);
  EXPECT_EQ(consumed, wire.size() - 1);
  EXPECT_EQ(f.opcode, Binary);
  EXPECT_EQ(f.fin, 1);
  EXPECT_EQ(f.payload, payload);

  // Masked in two pieces equals masked whole; a server unmasks it back.
  MaskKey key{0x11, 0x22, 0x33, 0x44};
  std::vector<uint8_t> whole = payload, pieces = payload;
  applyMask(whole, key, 0);
  applyMask(std::span<uint8_t>(pieces.data(), 7), key, 0);
  applyMask(std::span<uint8_t>(pieces.data() + 7, pieces.size() - 7), key, 7);
  EXPECT_EQ(whole, pieces);
  std::vector<uint8_t> masked(kMaxHeaderSize);
  masked.resize(writeHeader(Binary, whole.size(), true, key, masked.data()));
  masked.insert(masked.end(), whole.begin(), whole.end());
  ASSERT_EQ(parseFrame(masked, 65536, MaskRule::Server, f, consumed), ParseResult::Parsed);
  EXPECT_EQ(f.payload, payload);
}

}  // namespace
}  // namespace quor::ws
