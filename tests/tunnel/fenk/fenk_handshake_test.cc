#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "core/hmac.h"
#include "core/random.h"
#include "core/wall_clock.h"
#include "support/command_output.h"
#include "support/log_capture.h"
#include "tunnel/fenk/fenk_hello.h"
#include "tunnel/fenk/fenk_records.h"

namespace quor::fenk {
namespace {

// Hands out one fixed byte (or a running counter) and counts what it gave.
struct FixedRng : Rng {
  explicit FixedRng(int value = -1) : value(value) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = value < 0 ? uint8_t(next++) : uint8_t(value);
    drawn += out.size();
  }
  int value;
  uint8_t next = 0;
  size_t drawn = 0;
};

Key testPsk() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

TEST(FenkKeys, ShapeParamsFromExtremeKeys) {
  Key ones;
  ones.fill(255);
  const ShapeParams hi = shapeFromKey(ones);
  EXPECT_EQ((std::vector<int>{hi.prefixLen, hi.prefixAlphabet, hi.helloMin, hi.helloMax, hi.shapedRecords,
                              hi.recordMin, hi.recordMax, hi.recordSlack}),
            (std::vector<int>{9, 3, 189, 443, 9, 1620, 2430, 319}));
  const ShapeParams lo = shapeFromKey(Key{});
  EXPECT_EQ((std::vector<int>{lo.prefixLen, lo.prefixAlphabet, lo.helloMin, lo.helloMax, lo.shapedRecords,
                              lo.recordMin, lo.recordMax, lo.recordSlack}),
            (std::vector<int>{6, 0, 128, 288, 6, 600, 900, 64}));
}

TEST(FenkKeys, UsersAndCarriersSeparateKeys) {
  const CarrierKeys tcp = deriveCarrierKeys(testPsk(), label::kTcpCarrier);
  const CarrierKeys udp = deriveCarrierKeys(testPsk(), label::kUdpCarrier);
  const UserKeys anon = deriveUserKeys(tcp, "");
  EXPECT_EQ(anon.userKey, testPsk());
  const UserKeys a = deriveUserKeys(tcp, "alice"), b = deriveUserKeys(udp, "alice");
  EXPECT_EQ(a.kid, b.kid);
  EXPECT_NE(a.noiseKey, b.noiseKey);
  EXPECT_NE(a.tokenKey, b.tokenKey);
  EXPECT_NE(tcp.shapeKey, udp.shapeKey);
  EXPECT_NE(a.kid, anon.kid);
  EXPECT_NE(tcp.helloKey[0], tcp.helloKey[1]);
}

TEST(FenkKeysDeathTest, SystemRngAbortsOnAFailedGenerator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    setRandomSourceForTest([](uint8_t* buf, size_t len) {
      std::fill(buf, buf + len, uint8_t{0});
      return -2;
    });
    Key nonce{};
    systemRng().fill(nonce);
    fprintf(stderr, "returned\n");  // zero bytes must never reach a key or nonce
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(FenkKeys, PadLengthAndUniformBelow) {
  struct Case {
    int32_t base, lo, hi, minPad, maxPad;
  };
  for (const Case c : {Case{108, 128, 288, 20, 180}, Case{300, 128, 288, 0, 32}, Case{200, 128, 288, 0, 88}}) {
    for (int v : {0, 255, -1}) {
      FixedRng rng(v);
      for (int i = 0; i < 50; ++i) {
        const int32_t p = padLength(rng, c.base, c.lo, c.hi);
        EXPECT_GE(p, c.minPad) << c.base;
        EXPECT_LE(p, c.maxPad) << c.base;
      }
    }
  }
  FixedRng rng(9);
  EXPECT_EQ(uniformBelow(rng, 0), 0u);
  EXPECT_EQ(uniformBelow(rng, 1), 0u);
  EXPECT_EQ(rng.drawn, 0u);
  EXPECT_EQ(base64UrlNoPad(std::vector<uint8_t>(8, 0xfb)), "-_v7-_v7-_s");
  EXPECT_EQ(base64UrlNoPad(std::vector<uint8_t>(32, 0)).size(), 43u);
}

TEST(FenkHello, TargetsOutsideTheNameSetAreRefused) {
  struct Case {
    Endpoint ep;
    bool ok;
  };
  const Case cases[] = {
      {Endpoint::fromHost(std::string(253, 'a'), 80), true},
      {Endpoint::fromHost(std::string(254, 'a'), 80), false},
      {Endpoint::fromHost("a b.example", 80), false},
      {Endpoint::fromHost("a\x01.example", 80), false},
      {Endpoint::fromHost("x.example", 0), false},
      {Endpoint::fromIp("10.0.0.1", 53, false), true},
      {Endpoint::fromIp("", 53, false), false},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(encodeTarget(out, c.ep), c.ok) << c.ep.toString();
    EXPECT_EQ(out.empty(), !c.ok);
  }
}

TEST(FenkHello, LayoutWithAndWithoutPrefix) {
  const CarrierKeys tcp = deriveCarrierKeys(testPsk(), label::kTcpCarrier);
  const CarrierKeys tls = deriveCarrierKeys(testPsk(), label::kTlsNoiseCarrier);
  const UserKeys user = deriveUserKeys(tcp, "");
  FixedRng rng(0);
  NoiseState ns;
  // Random bytes of 0: padLength adds nothing above helloMin.
  const Bytes a = buildStreamHello(tcp, user, Endpoint::fromHost("example.com", 443), 1, rng, ns);
  ASSERT_FALSE(a.empty());
  const size_t prefix = size_t(tcp.shape.prefixLen);
  for (size_t i = 0; i < prefix; ++i) EXPECT_TRUE(a[i] >= 0x20 && a[i] < 0x7f);
  EXPECT_EQ(a.size() - prefix, size_t(std::max(123, tcp.shape.helloMin)));
  const Bytes b = buildStreamHello(tls, user, std::nullopt, 1, rng, ns);
  EXPECT_EQ(b.size(), size_t(std::max(108, tls.shape.helloMin)));
  EXPECT_EQ(readHelloLength(tls, kClientToServer, b, 0), b.size() - kHelloHeader);

  Bytes out;
  const uint8_t nonce[24] = {};
  EXPECT_TRUE(sealStreamHello(out, tls, kClientToServer, nonce, Bytes(982)));
  EXPECT_FALSE(sealStreamHello(out, tls, kClientToServer, nonce, Bytes(983)));
  EXPECT_FALSE(buildStreamHello(tls, user, Endpoint::fromHost("bad name", 1), 1, rng, ns).size());
}

// A reply header whose length field decodes to `len`.
Bytes replyHeader(const CarrierKeys& keys, size_t len) {
  Bytes h(24, 0x42);
  const auto mac = hmacSha256(keys.helloLenKey[kServerToClient], ByteSpan(h.data(), 24));
  h.push_back(uint8_t((len >> 8) ^ mac[0]));
  h.push_back(uint8_t((len & 0xff) ^ mac[1]));
  return h;
}

TEST(FenkHello, ReplyLengthBounds) {
  const CarrierKeys keys = deriveCarrierKeys(testPsk(), label::kTcpCarrier);
  for (auto [len, want] : {std::pair<size_t, size_t>{71, 0}, {72, 72}, {998, 998}, {999, 0}})
    EXPECT_EQ(readHelloLength(keys, kServerToClient, replyHeader(keys, len), kMinReplyCipher), want) << len;
}

TEST(FenkHello, ClockWarningBeyondThirtySeconds) {
  for (auto [skew, warns] : {std::pair{30, false}, {-30, false}, {31, true}, {-31, true}}) {
    test::LogCapture log;
    checkServerClock(1000 + skew, 1000);
    EXPECT_EQ(log.has("[fenk] server clock differs from local by " + std::to_string(skew) + " s"), warns) << skew;
  }
}

// Both ends of one session direction, for the record tests.
struct RecordPair {
  explicit RecordPair(ShapeParams s = {}) : shape(s), sealer(keys(), shape, rng), opener(keys()) {}
  static DirectionKeys keys() {
    DirectionKeys k;
    k.dataKey.fill(3);
    k.headerKey.fill(4);
    return k;
  }
  ShapeParams shape;
  FixedRng rng{-1};
  RecordSealer sealer;
  RecordOpener opener;
};

TEST(FenkRecords, SizesPaddingAndRoundTrip) {
  RecordPair p;
  Bytes out;
  ASSERT_TRUE(p.sealer.seal(record::kData, Bytes(10, 'x'), out));
  const size_t first = out.size() - 18;
  EXPECT_GE(first, 600u);
  EXPECT_LE(first, 900u);
  for (int i = 1; i < p.shape.shapedRecords; ++i) ASSERT_TRUE(p.sealer.seal(record::kData, Bytes(10, 'x'), out));
  const size_t before = out.size();
  ASSERT_TRUE(p.sealer.seal(record::kData, Bytes(10, 'y'), out));
  EXPECT_EQ(out.size() - before, 13u + 18u);
  Bytes big;
  ASSERT_TRUE(p.sealer.seal(record::kData, Bytes(record::kMaxPayload, 'z'), big));
  EXPECT_EQ(big.size(), 16386u);
  EXPECT_FALSE(p.sealer.seal(record::kData, Bytes(record::kMaxPayload + 1, 'z'), big));
  EXPECT_EQ(big.size(), 16386u);
  out.insert(out.end(), big.begin(), big.end());

  // Fed one byte at a time, every record opens once complete.
  size_t have = 0, used = 0, records = 0;
  while (used < out.size()) {
    size_t consumed = 0;
    uint8_t type = 0;
    ByteSpan payload;
    const int r = p.opener.open(ByteSpan(out.data() + used, have - used), consumed, type, payload);
    ASSERT_NE(r, RecordOpener::kError);
    if (r == RecordOpener::kMore) {
      ++have;
      continue;
    }
    used += consumed;
    ++records;
    EXPECT_EQ(type, record::kData);
    EXPECT_EQ(payload.size(), records == size_t(p.shape.shapedRecords) + 2 ? record::kMaxPayload : 10u);
  }
  EXPECT_EQ(records, size_t(p.shape.shapedRecords) + 2);
}

TEST(FenkRecords, BadLengthsAndForgeriesAreErrors) {
  for (size_t len : {size_t(18), size_t(16385)}) {
    RecordPair p;
    const uint16_t masked = uint16_t(len ^ lengthMask(RecordPair::keys().headerKey, 0));
    const uint8_t head[2] = {uint8_t(masked >> 8), uint8_t(masked)};
    size_t consumed;
    uint8_t type;
    ByteSpan payload;
    EXPECT_EQ(p.opener.open(ByteSpan(head, 2), consumed, type, payload), RecordOpener::kError) << len;
  }
  RecordPair p;
  Bytes out;
  ASSERT_TRUE(p.sealer.seal(record::kData, Bytes(5, 'a'), out, 0));
  out[6] ^= 1;
  size_t consumed;
  uint8_t type;
  ByteSpan payload;
  EXPECT_EQ(p.opener.open(out, consumed, type, payload), RecordOpener::kError);
}

// quor's hello opens in an independent implementation, and that
// implementation's reply and records complete quor's handshake.
TEST(FenkHello, InteroperatesWithIndependentNoise) {
  if (!test::haveTool("python3")) GTEST_SKIP() << "python3 missing";
  int status = -1;
  test::commandOutput("/usr/bin/python3 -c 'import cryptography, nacl'", &status);
  ASSERT_EQ(status, 0) << "python3-cryptography and python3-nacl are test peers";
  const std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/tunnel/fenk/noise_responder.py";
  for (std::string_view lab : {label::kTcpCarrier, label::kTlsNoiseCarrier}) {
    for (std::string user : {"", "alice"}) {
      const CarrierKeys keys = deriveCarrierKeys(testPsk(), lab);
      const UserKeys uk = deriveUserKeys(keys, user);
      NoiseState ns;
      const Endpoint target = Endpoint::fromHost("example.com", 8443);
      const int64_t now = int64_t(unixSeconds());
      const Bytes hello = buildStreamHello(keys, uk, target, now, systemRng(), ns);
      ASSERT_FALSE(hello.empty());
      std::istringstream out(test::commandOutput("/usr/bin/python3 " + script + " " +
                                                 test::hexOf(testPsk()) + " '" + user + "' " + std::string(lab) +
                                                 " " + test::hexOf(hello) + " " + std::to_string(now + 5),
                                                 &status));
      ASSERT_EQ(status, 0) << lab << " user '" << user << "'";
      std::string word, timeText, targetHex, replyHex, dataHex, headerHex;
      out >> word >> timeText >> word >> targetHex >> word >> replyHex >> word >> dataHex >> headerHex;
      EXPECT_EQ(timeText, std::to_string(now));
      Bytes want;
      encodeTarget(want, target);
      EXPECT_EQ(targetHex, test::hexOf(want));

      const Bytes reply = test::bytesOfHex(replyHex);
      const size_t len = readHelloLength(keys, kServerToClient, reply, kMinReplyCipher);
      ASSERT_GT(len, 0u);
      Bytes msg2;
      ASSERT_TRUE(openStreamReply(keys, kServerToClient, ByteSpan(reply.data(), kHelloHeader),
                                  ByteSpan(reply.data() + kHelloHeader, len), msg2));
      DirectionKeys c2s, s2c;
      int64_t serverTime = 0;
      ASSERT_TRUE(acceptServerReply(keys, ns, msg2, c2s, s2c, serverTime));
      EXPECT_EQ(serverTime, now + 5);
      EXPECT_EQ(test::hexOf(c2s.dataKey), dataHex);
      EXPECT_EQ(test::hexOf(c2s.headerKey), headerHex);

      RecordOpener opener(s2c);
      ByteSpan rest(reply.data() + kHelloHeader + len, reply.size() - kHelloHeader - len);
      size_t consumed = 0;
      uint8_t type = 0;
      ByteSpan payload;
      ASSERT_EQ(opener.open(rest, consumed, type, payload), RecordOpener::kRecord);
      EXPECT_EQ(type, record::kStatus);
      EXPECT_EQ(Bytes(payload.begin(), payload.end()), Bytes{0});
      rest = rest.subspan(consumed);
      ASSERT_EQ(opener.open(rest, consumed, type, payload), RecordOpener::kRecord);
      EXPECT_EQ(type, record::kData);
      EXPECT_EQ(std::string(payload.begin(), payload.end()), "pong");
      EXPECT_EQ(consumed, rest.size());
    }
  }
}

}  // namespace
}  // namespace quor::fenk
