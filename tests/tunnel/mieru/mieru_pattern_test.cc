// The traffic pattern: texts encoded by protoc, the range checks with their
// messages, the derivation of unset fields, and the nonce, padding and
// low-entropy transforms.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>

#include "support/command_output.h"
#include "tunnel/mieru/mieru_pattern.h"

namespace quor::mieru {
namespace {

using test::commandOutput;
using test::haveTool;

const std::string kLabel = "alice@127.0.0.1:8964";

// Base64 of the protobuf that protoc encodes from `textFormat`.
std::string encodePattern(const std::string& textFormat) {
  const std::string dir = std::string(QUOR_SOURCE_DIR) + "/tests/tunnel/mieru";
  int status = 0;
  std::string out = commandOutput("printf '%s' '" + textFormat + "' | protoc --encode=TrafficPattern -I " + dir + " " +
                                      dir + "/traffic_pattern.proto | base64 -w0",
                                  &status);
  EXPECT_EQ(status, 0) << textFormat;
  return out;
}

bool parse(const std::string& text, TrafficPattern& p, std::string& error) {
  return parseTrafficPattern(text, kLabel, "alice", p, error);
}

TEST(MieruPattern, ProtocTextSetsEveryField) {
  if (!haveTool("protoc")) GTEST_SKIP() << "protoc missing";
  TrafficPattern p;
  std::string error;
  ASSERT_TRUE(parse(encodePattern("seed: 42 tcpFragment { enable: true maxSleepMs: 100 } "
                                  "nonce { type: 3 unused: true minLen: 2 maxLen: 5 customHexStrings: \"00ff\" "
                                  "customHexStrings: \"ABCDEF\" customHexStrings: \"\" } "
                                  "padding { maxMiddlePaddingLen: 0 maxEndPaddingLen: 17 } "
                                  "lowEntropy { mode: 4 maskRotation: 240 }"),
                    p, error))
      << error;
  EXPECT_TRUE(p.tcpFragmentEnable);
  EXPECT_EQ(p.tcpFragmentMaxSleepMs, 100);
  EXPECT_EQ(p.nonceType, 3);
  EXPECT_EQ(p.nonceMinLen, 2);
  EXPECT_EQ(p.nonceMaxLen, 5);
  ASSERT_EQ(p.nonceCustom.size(), 3u);
  EXPECT_EQ(p.nonceCustom[0], (std::vector<uint8_t>{0x00, 0xff}));
  EXPECT_EQ(p.nonceCustom[1], (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
  EXPECT_TRUE(p.nonceCustom[2].empty());
  EXPECT_EQ(p.maxMiddlePadding, 0);
  EXPECT_EQ(p.maxEndPadding, 17);
  EXPECT_EQ(p.lowEntropyMode, 4);
  EXPECT_EQ(p.maskRotation, 240);
}

TEST(MieruPattern, RefusedTextsCarryTheirMessage) {
  if (!haveTool("protoc")) GTEST_SKIP() << "protoc missing";
  struct Case {
    std::string text;  // protoc text format, or "=" and the raw setting
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"tcpFragment { maxSleepMs: 100 }", ""},
      {"tcpFragment { maxSleepMs: 101 }", "tcpFragment.maxSleepMs=101 out of range (0..100)"},
      {"nonce { minLen: 13 }", "nonce minLen/maxLen=13 out of range (0..12)"},
      {"nonce { minLen: 1 maxLen: 4294967295 }", "nonce minLen/maxLen=-1 out of range (0..12)"},
      {"nonce { minLen: 12 maxLen: 11 }", "nonce minLen is greater than maxLen"},
      {"nonce { type: 4 }", "nonce.type=4 unrecognized"},
      {"nonce { customHexStrings: \"00112233445566778899aabbcc\" }",
       "nonce.customHexStrings entry '00112233445566778899aabbcc' is not valid hex of <=12 bytes"},
      {"nonce { customHexStrings: \"0g\" }", "nonce.customHexStrings entry '0g' is not valid hex of <=12 bytes"},
      {"nonce { customHexStrings: \"abc\" }", "nonce.customHexStrings entry 'abc' is not valid hex of <=12 bytes"},
      {"nonce { customHexStrings: \"00112233445566778899aabb\" }", ""},
      {"padding { maxMiddlePaddingLen: 255 maxEndPaddingLen: 256 }", "padding limit 256 out of range (0..255)"},
      {"lowEntropy { mode: 5 }", "lowEntropy.mode=5 unrecognized"},
      {"lowEntropy { maskRotation: 16 }", ""},
      {"lowEntropy { maskRotation: 240 }", ""},
      {"lowEntropy { maskRotation: 17 }", "lowEntropy.maskRotation=17 unrecognized"},
      {"lowEntropy { maskRotation: 256 }", "lowEntropy.maskRotation=256 unrecognized"},
      {"=not base64!", "traffic-pattern is not valid base64"},
      {"=Cw==", "traffic-pattern is not a valid TrafficPattern protobuf"},      // group wire type
      {"=GgEI", "traffic-pattern is not a valid TrafficPattern protobuf"},      // nested field cut short
      {"=CAE=", ""},                                                           // seed 1
      {"=IgQ=", "traffic-pattern is not a valid TrafficPattern protobuf"},      // length past the end
      {"=OQAAAAAAAAAA", ""},  // unknown fixed64 field is read past
  };
  for (const auto& c : cases) {
    std::string text = c.text[0] == '=' ? c.text.substr(1) : encodePattern(c.text);
    TrafficPattern p;
    std::string error;
    bool ok = parse(text, p, error);
    EXPECT_EQ(ok, c.error.empty()) << c.text << ": " << error;
    if (!ok) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

TEST(MieruPattern, EmptyTextDerivesFromTheLabel) {
  TrafficPattern a, b, other;
  std::string error;
  ASSERT_TRUE(parse("", a, error));
  ASSERT_TRUE(parse("", b, error));
  ASSERT_TRUE(parseTrafficPattern("", "bob@10.0.0.1:443", "bob", other, error));
  for (const TrafficPattern* p : {&a, &other}) {
    EXPECT_FALSE(p->tcpFragmentEnable);
    EXPECT_EQ(p->tcpFragmentMaxSleepMs, 0);
    EXPECT_TRUE(p->nonceType == 1 || p->nonceType == 2);
    EXPECT_GE(p->nonceMinLen, 6);
    EXPECT_LE(p->nonceMinLen, 12);
    EXPECT_GE(p->nonceMaxLen, p->nonceMinLen);
    EXPECT_LE(p->nonceMaxLen, 12);
    EXPECT_EQ(p->maxEndPadding, 255);
    EXPECT_LE(p->maxMiddlePadding, 127);
    EXPECT_EQ(p->lowEntropyMode, 0);
    EXPECT_GE(p->asciiRun, 24);
    EXPECT_LE(p->asciiRun, 40);
  }
  EXPECT_EQ(a.nonceType, b.nonceType);
  EXPECT_EQ(a.nonceMinLen, b.nonceMinLen);
  EXPECT_EQ(a.nonceMaxLen, b.nonceMaxLen);
  EXPECT_EQ(a.maxMiddlePadding, b.maxMiddlePadding);
  EXPECT_EQ(a.maskRotation, b.maskRotation);
  EXPECT_EQ(a.fillBit, b.fillBit);
  EXPECT_EQ(a.asciiRun, b.asciiRun);
}

// The derivation against an independent computation in Python.
TEST(MieruPattern, DerivationMatchesReference) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  const std::string py =
      "import hashlib\n"
      "def top(t): return int.from_bytes(hashlib.sha256(t.encode()).digest()[:4], 'big') & 0x7fffffff\n"
      "label = '" + kLabel + "'\n"
      "seed = top(label) % 2147483647\n"
      "ch = lambda n, k: top('%d:%s' % (seed, k)) % n\n"
      "mn = ch(7, 'nonce.minLen') + 6\n"
      "r = ch(31, 'lowEntropy.maskRotation')\n"
      "print(ch(2, 'nonce.type') + 1, mn, mn + ch(13 - mn, 'nonce.maxLen'),\n"
      "      max(0, ch(256, 'padding.maxMiddlePaddingLen') - 128), r if r <= 15 else (r - 15) * 16,\n"
      "      hashlib.sha256((label + ':lowEntropyPaddingBit').encode()).digest()[3] & 1,\n"
      "      top(label + ':asciiRun') % 17 + 24, hashlib.sha256(b'alice').digest()[3] & 1,\n"
      "      top('-5:x') % 1000)\n";
  test::TempDir dir;
  test::writeBytes(dir.file("d.py"), std::span(reinterpret_cast<const uint8_t*>(py.data()), py.size()));
  std::string want = commandOutput("/usr/bin/python3 " + dir.file("d.py"));
  TrafficPattern p;
  std::string error;
  ASSERT_TRUE(parse("", p, error));
  std::string got = fmt::format("{} {} {} {} {} {} {} {} {}\n", p.nonceType, p.nonceMinLen, p.nonceMaxLen,
                                p.maxMiddlePadding, p.maskRotation, int(p.fillBit), p.asciiRun, int(p.balanceBits),
                                deriveChoice(-5, 1000, "x"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(deriveChoice(1, 0, "x"), 0);
}

TEST(MieruPattern, WidenedDefaultsStayInTheirRanges) {
  if (!haveTool("protoc")) GTEST_SKIP() << "protoc missing";
  for (int seed = 0; seed < 40; ++seed) {
    TrafficPattern p;
    std::string error;
    ASSERT_TRUE(parse(encodePattern(fmt::format("seed: {} widenDefaults: true", seed)), p, error)) << error;
    EXPECT_GE(p.tcpFragmentMaxSleepMs, 1);
    EXPECT_LE(p.tcpFragmentMaxSleepMs, 100);
    EXPECT_LE(p.nonceType, 2);
    EXPECT_LE(p.nonceMaxLen, 12);
    EXPECT_LE(p.nonceMinLen, p.nonceMaxLen);
    EXPECT_LE(p.maxEndPadding, 255);
    EXPECT_LE(p.lowEntropyMode, 4);
  }
}

TEST(MieruPattern, NoncePatterns) {
  TrafficPattern p;
  std::string error;
  ASSERT_TRUE(parse("", p, error));
  // A set maximum of 3 below the derived minimum rewrites exactly 3 bytes.
  p.nonceMinLen = 6;
  p.nonceMaxLen = 3;
  for (int type : {1, 2}) {
    p.nonceType = type;
    std::vector<uint8_t> nonce(24, 0x01);
    applyNoncePattern(p, nonce);
    for (size_t i = 0; i < 24; ++i) {
      if (i < 3) EXPECT_TRUE(nonce[i] >= 0x20 && nonce[i] <= 0x7e) << type << " byte " << i;
      else EXPECT_EQ(nonce[i], 0x01) << type << " byte " << i;
    }
  }
  // Printable keeps printable bytes and folds high ones with a printable low half.
  std::vector<uint8_t> b = {'A', 0xc1, 0x00, 0x7f, '~'};
  makePrintable(b);
  EXPECT_EQ(b[0], 'A');
  EXPECT_EQ(b[1], 'A');
  for (uint8_t c : b) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
  EXPECT_EQ(b[4], '~');

  p.nonceType = 3;
  p.nonceCustom = {{0xde, 0xad}};
  std::vector<uint8_t> nonce(24, 0x55);
  applyNoncePattern(p, nonce);
  EXPECT_EQ(nonce[0], 0xde);
  EXPECT_EQ(nonce[1], 0xad);
  EXPECT_EQ(nonce[2], 0x55);
  p.nonceCustom = {{}};
  std::vector<uint8_t> same(24, 0x55);
  applyNoncePattern(p, same);
  EXPECT_EQ(same, std::vector<uint8_t>(24, 0x55));
}

TEST(MieruPattern, Padding) {
  TrafficPattern p;
  p.balanceBits = true;
  p.maxEndPadding = 0;
  std::vector<uint8_t> v;
  appendSessionPadding(p, 100, v);
  EXPECT_TRUE(v.empty());

  p.balanceBits = false;
  p.maxEndPadding = 10;
  p.asciiRun = 30;
  appendSessionPadding(p, 100, v);
  ASSERT_EQ(v.size(), 10u);
  for (uint8_t c : v) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);

  // Bit balance pulls a session segment's share of one bits towards the middle.
  p.balanceBits = true;
  p.maxEndPadding = 255;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> pad;
    appendSessionPadding(p, 64, pad);
    EXPECT_LE(pad.size(), 255u);
  }

  EXPECT_EQ(randomPaddingLength(0), 0);
  EXPECT_EQ(randomPaddingLength(-3), 0);
  int small = 0;
  for (int i = 0; i < 1000; ++i) {
    int32_t n = randomPaddingLength(255);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 255);
    small += n < 64;
  }
  EXPECT_GT(small, 600);  // small lengths are much more likely
  EXPECT_EQ(uniformRandom(0), 0u);
}

TEST(MieruPattern, LowEntropyFiveBytesInModeOne) {
  const uint32_t mask = lowEntropyMask(1);
  EXPECT_EQ(std::popcount(mask), 16);
  const std::vector<uint8_t> in = {0x11, 0x22, 0x33, 0x44, 0xa5};
  std::vector<uint8_t> out;
  lowEntropyEncode(in, 1, mask, 0, false, out);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(lowEntropyEncodedLength(5, 1), 16u);
  uint64_t w = 0;
  for (size_t i = 8; i < 16; ++i) w = w << 8 | out[i];
  // The fifth byte sits in the lowest 8 of the word's 32 mask positions.
  uint64_t g = uint64_t{mask} | uint64_t{mask} << 32, want = 0;
  for (unsigned k = 0; k < 8; ++k) {
    uint64_t low = g & (~g + 1);
    if ((0xa5 >> k) & 1) want |= low;
    g &= g - 1;
  }
  EXPECT_EQ(w, want);
  std::vector<uint8_t> back;
  ASSERT_TRUE(lowEntropyDecode(out, 5, 1, mask, 0, back));
  EXPECT_EQ(back, in);
}

TEST(MieruPattern, LowEntropyRoundTripsAndRefusesBadInput) {
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int mode = 1; mode <= 4; ++mode) {
    for (int rotation : {0, 1, 7, 15, 16, 48, 240}) {
      for (bool fill : {false, true}) {
        for (size_t len : {size_t{1}, size_t{6}, size_t{7}, size_t{1000}}) {
          uint32_t mask = lowEntropyMask(mode);
          ASSERT_EQ(std::popcount(mask), 4 * mode + 12);
          std::span<const uint8_t> part(in.data(), len);
          std::vector<uint8_t> enc, dec;
          lowEntropyEncode(part, mode, mask, rotation, fill, enc);
          ASSERT_EQ(enc.size(), lowEntropyEncodedLength(len, mode));
          ASSERT_TRUE(lowEntropyDecode(enc, len, mode, mask, rotation, dec)) << mode << "/" << rotation;
          ASSERT_EQ(dec, std::vector<uint8_t>(part.begin(), part.end())) << mode << "/" << rotation << "/" << len;
        }
      }
    }
  }
  uint32_t mask = lowEntropyMask(2);
  std::vector<uint8_t> enc, dec;
  lowEntropyEncode(std::span<const uint8_t>(in.data(), 20), 2, mask, 3, false, enc);
  EXPECT_FALSE(lowEntropyDecode(enc, 20, 2, mask, 17, dec));    // rotation
  EXPECT_FALSE(lowEntropyDecode(enc, 13, 2, mask, 3, dec));  // length
  EXPECT_FALSE(lowEntropyDecode(enc, 20, 2, 0xffff, 3, dec));    // mask bit count
  EXPECT_FALSE(lowEntropyDecode(enc, 20, 0, mask, 3, dec));      // mode
  // One filler bit flipped: neither all-zero nor all-one filler.
  uint64_t g = uint64_t{mask} | uint64_t{mask} << 32;
  int bit = std::countr_zero(~g);
  std::vector<uint8_t> bad = enc;
  bad[7 - bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  EXPECT_FALSE(lowEntropyDecode(bad, 20, 2, mask, 3, dec));
  // Words whose fillers disagree.
  std::vector<uint8_t> ones;
  lowEntropyEncode(std::span<const uint8_t>(in.data(), 20), 2, mask, 3, true, ones);
  std::vector<uint8_t> mixed(enc.begin(), enc.begin() + 8);
  mixed.insert(mixed.end(), ones.begin() + 8, ones.end());
  EXPECT_FALSE(lowEntropyDecode(mixed, 20, 2, mask, 3, dec));

  EXPECT_EQ(lowEntropyMaxChunk(1), 32764u);
  EXPECT_EQ(lowEntropyMaxChunk(2), 32768u);
  EXPECT_EQ(lowEntropyMaxChunk(4), 32768u);
  EXPECT_EQ(lowEntropyMaxChunk(0), 0u);
  EXPECT_LE(lowEntropyEncodedLength(lowEntropyMaxChunk(1), 1), 65528u);
  EXPECT_EQ(lowEntropyMask(5), 0u);
}

}  // namespace
}  // namespace quor::mieru
