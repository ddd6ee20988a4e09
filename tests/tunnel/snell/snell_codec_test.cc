// Snell key derivation against the argon2 tool, the record formats of every
// mode checked byte by byte, the version 6 profile's invariants, and the
// request, reply and UDP messages.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "core/aead.h"
#include "support/command_output.h"
#include "tunnel/snell/snell_config.h"
#include "tunnel/snell/snell_messages.h"
#include "tunnel/snell/snell_v4_codec.h"
#include "tunnel/snell/snell_v6_profile.h"

namespace quor::snell {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(g());
  return b;
}

// Records decoded by a reader, fed in pieces of `step` bytes.
struct Decoded {
  std::vector<Bytes> records;  // an empty entry stands for an end record
  bool fatal = false;
};
Decoded decodeAll(RecordReader& r, const Bytes& wire, size_t step = SIZE_MAX) {
  Decoded d;
  Bytes buf;
  size_t fed = 0;
  while (true) {
    size_t consumed = 0;
    Bytes out;
    int code = r.read(buf, consumed, out);
    buf.erase(buf.begin(), buf.begin() + long(consumed));
    if (code == RecordReader::kFatal) {
      d.fatal = true;
      return d;
    }
    if (code == RecordReader::kRecord) d.records.push_back(out);
    if (code == RecordReader::kEnd) d.records.push_back({});
    if (code == RecordReader::kMore) {
      if (fed == wire.size()) return d;
      size_t n = std::min(step, wire.size() - fed);
      buf.insert(buf.end(), wire.begin() + long(fed), wire.begin() + long(fed + n));
      fed += n;
    }
  }
}

TEST(SnellKey, DeriveKeyMatchesTheArgon2Tool) {
  ASSERT_TRUE(test::haveTool("argon2")) << "the argon2 package is a test peer";
  const std::string salt = "0123456789abcdef";
  for (std::string psk : {"secret-psk", "a", "long pre-shared key with spaces and ümlauts"}) {
    int status = 0;
    std::string out = test::commandOutput("printf '%s' '" + psk + "' | argon2 " + salt + " -id -t 3 -k 8 -p 1 -l 32 -r",
                                          &status);
    ASSERT_EQ(status, 0) << out;
    auto key = deriveKey(bytesOf(psk), bytesOf(salt));
    ASSERT_TRUE(key);
    EXPECT_EQ(test::hexOf(*key), test::hexDigitsOf(out).substr(0, 32)) << psk;
  }
}

// Opens a version 4 stream by hand: salt, headers, padding swapped with the
// ciphertext at even positions.
struct V4Record {
  uint64_t padding = 0;
  Bytes payload;
};
std::vector<V4Record> parseV4(const std::string& psk, const Bytes& wire) {
  std::vector<V4Record> recs;
  auto key = deriveKey(bytesOf(psk), {wire.data(), 16});
  auto c = AeadCipher::create(AeadCipher::Aes128Gcm, *key);
  size_t at = 16;
  while (at < wire.size()) {
    Bytes h;
    EXPECT_TRUE(c->open({wire.data() + at, 23}, h));
    at += 23;
    EXPECT_EQ(h.size(), 7u);
    EXPECT_EQ(h[0], 4);
    V4Record r;
    r.padding = uint64_t(h[3]) << 8 | h[4];
    const uint64_t len = uint64_t(h[5]) << 8 | h[6];
    if (len > 0) {
      Bytes pad(wire.begin() + long(at), wire.begin() + long(at + r.padding));
      Bytes sealed(wire.begin() + long(at + r.padding), wire.begin() + long(at + r.padding + len + 16));
      for (size_t i = 0; i < std::min<size_t>(pad.size(), sealed.size()); i += 2) std::swap(pad[i], sealed[i]);
      EXPECT_TRUE(c->open(sealed, r.payload));
      at += r.padding + len + 16;
    }
    recs.push_back(r);
  }
  return recs;
}

TEST(SnellV4, FirstWriteCarriesSaltPaddedFirstRecordAndLimits) {
  V4Writer w("k");
  Bytes data = randomBytes(3000, 1), out;
  ASSERT_TRUE(w.write(data, out));
  auto recs = parseV4("k", out);
  ASSERT_GE(recs.size(), 3u);
  const uint64_t pad = recs[0].padding;
  EXPECT_GE(pad, 256u);
  EXPECT_LE(pad, 511u);
  const uint64_t limit = 1405 - pad;
  Bytes joined;
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].padding, i == 0 ? pad : 0u);
    EXPECT_EQ(recs[i].payload.size(), i + 1 < recs.size() ? limit : 3000 - limit * (recs.size() - 1));
    joined.insert(joined.end(), recs[i].payload.begin(), recs[i].payload.end());
  }
  EXPECT_EQ(joined, data);

  // The next call, within 30 s, may use the previous limit plus 1421.
  Bytes more = randomBytes(20000, 2), out2;
  ASSERT_TRUE(w.write(more, out2));
  Bytes wire = out;
  wire.insert(wire.end(), out2.begin(), out2.end());
  auto all = parseV4("k", wire);
  EXPECT_EQ(all[recs.size()].payload.size(), limit + 1421);

  // One byte over the current limit: nothing written.
  Bytes big(std::min<uint64_t>(limit + 1421 + 1421, 16383) + 1, 7), out3;
  bool tooLarge = false;
  EXPECT_FALSE(w.writeIfFits(big, out3, tooLarge));
  EXPECT_TRUE(tooLarge);
  EXPECT_TRUE(out3.empty());
  big.pop_back();
  EXPECT_TRUE(w.writeIfFits(big, out3, tooLarge));
}

TEST(SnellV4, LimitHoldsThirtySecondsAfterAWriteThenResets) {
  V4Writer w("k");
  uint64_t now = 1000;
  w.nowSeconds = [&now] { return now; };
  Bytes out;
  ASSERT_TRUE(w.write(Bytes(10, 1), out));
  ASSERT_TRUE(w.write(Bytes(10, 2), out));  // the limit is now above 3,000
  bool tooLarge = false;
  now = 1030;
  EXPECT_TRUE(w.writeIfFits(Bytes(3000, 3), out, tooLarge));
  now = 1061;  // 31 s after the last write: back to 1421
  EXPECT_FALSE(w.writeIfFits(Bytes(1422, 4), out, tooLarge));
  EXPECT_TRUE(tooLarge);
  EXPECT_TRUE(w.writeIfFits(Bytes(1421, 5), out, tooLarge));
}

TEST(SnellV4, EndRecordFirstCarriesTheSaltAndAnEmptyHeader) {
  V4Writer w("k");
  Bytes out;
  ASSERT_TRUE(w.writeEnd(out));
  ASSERT_EQ(out.size(), 16u + 23u);
  auto recs = parseV4("k", out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].padding, 0u);
  EXPECT_TRUE(recs[0].payload.empty());
}

TEST(SnellV4, FirstRecordPaddingSkewsTheBitShare) {
  auto share = [](const Bytes& pad, const Bytes& sealed) {
    int64_t ones = 0;
    for (uint8_t b : sealed) ones += std::popcount(b);
    for (uint8_t b : pad) ones += std::popcount(b);
    return double(ones) / (8.0 * double(pad.size() + sealed.size()));
  };
  for (uint32_t seed = 0; seed < 20; ++seed) {
    // More zeros than ones: the whole leans to about 62 % ones.
    Bytes sealed = randomBytes(600, seed), pad(400);
    for (auto& b : sealed) b &= 0x7f;
    shapePaddingBits(pad, sealed);
    const double high = share(pad, sealed);
    EXPECT_TRUE(high > 0.61 && high < 0.635) << high;
    // More ones, and room enough in the padding: about 30 % ones.
    Bytes ones = randomBytes(100, seed + 100), pad2(500);
    for (auto& b : ones) b |= 0x80;
    shapePaddingBits(pad2, ones);
    const double low = share(pad2, ones);
    EXPECT_TRUE(low > 0.28 && low < 0.34) << low;
  }
  // Ciphertext far from balanced: plain random padding.
  Bytes lopsided(400, 0xff), pad(300);
  shapePaddingBits(pad, lopsided);
  const double p = share(pad, Bytes());
  EXPECT_TRUE(p > 0.4 && p < 0.6) << p;
}

// Every mode: what one side writes, the other reads back, also in small
// pieces and across end records (a reused connection goes on).
TEST(SnellRecords, RoundTripInEveryMode) {
  for (int32_t mode : {0, 1, 2}) {
    SnellConfig cfg = makeShapeConfig(mode, "round-trip-psk");
    for (size_t step : {size_t(1), size_t(7), size_t(1000), SIZE_MAX}) {
      auto w = makeWriter(cfg);
      auto r = makeReader(cfg);
      Bytes wire;
      std::vector<Bytes> sent;
      for (size_t n : {size_t(1), size_t(900), size_t(70000)}) {
        Bytes p = randomBytes(n, uint32_t(n));
        ASSERT_TRUE(w->write(p, wire));
        sent.push_back(p);
      }
      ASSERT_TRUE(w->writeEnd(wire));
      Bytes after = randomBytes(5000, 9);
      ASSERT_TRUE(w->write(after, wire));
      auto d = decodeAll(*r, wire, step == 1 && mode == 0 ? 1 : step);
      ASSERT_FALSE(d.fatal) << "mode " << mode;
      Bytes before, got;
      for (size_t i = 0; i < 3; ++i) before.insert(before.end(), sent[i].begin(), sent[i].end());
      size_t endAt = 0;
      while (endAt < d.records.size() && !d.records[endAt].empty()) {
        got.insert(got.end(), d.records[endAt].begin(), d.records[endAt].end());
        ++endAt;
      }
      EXPECT_EQ(got, before) << "mode " << mode;
      ASSERT_LT(endAt, d.records.size()) << "no end record, mode " << mode;
      Bytes rest;
      for (size_t i = endAt + 1; i < d.records.size(); ++i)
        rest.insert(rest.end(), d.records[i].begin(), d.records[i].end());
      EXPECT_EQ(rest, after) << "mode " << mode;
    }
  }
}

TEST(SnellRecords, TamperedOrForeignRecordsAreFatal) {
  for (int32_t mode : {0, 1, 2}) {
    SnellConfig cfg = makeShapeConfig(mode, "psk-a");
    auto w = makeWriter(cfg);
    Bytes wire;
    ASSERT_TRUE(w->write(randomBytes(100, 3), wire));
    auto wrong = makeReader(makeShapeConfig(mode, "psk-b"));
    EXPECT_TRUE(decodeAll(*wrong, wire).fatal) << "mode " << mode;
    Bytes bad = wire;
    bad.back() ^= 1;
    auto r = makeReader(cfg);
    EXPECT_TRUE(decodeAll(*r, bad).fatal) << "mode " << mode;
  }
}

TEST(SnellUnshaped, SaltFirstAndRecordsOfAtMost65535) {
  SnellConfig cfg = makeShapeConfig(2, "u");
  auto w = makeWriter(cfg);
  Bytes wire;
  ASSERT_TRUE(w->write({}, wire));
  EXPECT_EQ(wire.size(), 16u);
  ASSERT_TRUE(w->write(Bytes(70000, 1), wire));
  auto key = deriveKey(bytesOf(cfg.psk), {wire.data(), 16});
  auto c = AeadCipher::create(AeadCipher::Aes128Gcm, *key);
  std::vector<size_t> lens;
  for (size_t at = 16; at < wire.size();) {
    Bytes h;
    ASSERT_TRUE(c->open({wire.data() + at, 23}, h));
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 5), (Bytes{4, 0, 0, 0, 0}));
    const size_t len = size_t(h[5]) << 8 | h[6];
    Bytes p;
    ASSERT_TRUE(c->open({wire.data() + at + 23, len + 16}, p));
    lens.push_back(len);
    at += 23 + len + 16;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{65535, 4465}));

  // A header with a padding field: refused unshaped, read by version 4.
  for (uint8_t third : {uint8_t(1), uint8_t(0)}) {
    uint8_t salt[16] = {9};
    auto k = deriveKey(bytesOf(cfg.psk), salt);
    auto s = AeadCipher::create(AeadCipher::Aes128Gcm, *k);
    Bytes hand(salt, salt + 16);
    const uint8_t h[7] = {4, 0, 0, third, 0, 0, 2};
    ASSERT_TRUE(s->seal(h, hand));
    const uint8_t body[2] = {'h', 'i'};
    Bytes sealedBody;
    ASSERT_TRUE(s->seal(body, sealedBody));
    if (third) hand.insert(hand.end(), 256, 0);
    hand.insert(hand.end(), sealedBody.begin(), sealedBody.end());
    auto unshaped = makeReader(cfg);
    auto d = decodeAll(*unshaped, hand);
    EXPECT_EQ(d.fatal, third != 0);
    if (!third) {
      auto v4 = makeReader(makeShapeConfig(0, cfg.psk));
      auto d4 = decodeAll(*v4, hand);
      ASSERT_EQ(d4.records.size(), 1u);
      EXPECT_EQ(d4.records[0], Bytes(body, body + 2));
    }
  }
}

TEST(SnellShaped, PreambleHidesTheSaltAndFillerPrecedesTheHeader) {
  SnellConfig cfg = makeShapeConfig(1, "shaped");
  const v6::Profile& p = *cfg.profile;
  auto w = makeWriter(cfg);
  Bytes wire;
  ASSERT_TRUE(w->writeEnd(wire));
  const size_t e = size_t(p.preambleLength), f = size_t(p.fillerLength(0));
  auto salt = p.extractSalt({wire.data(), e});
  EXPECT_NE(Bytes(wire.begin(), wire.begin() + 16), Bytes(salt.begin(), salt.end()));
  auto c = deriveCipher(bytesOf(cfg.psk), salt);
  Bytes h;
  ASSERT_TRUE(c->open({wire.data() + e + f, 23}, h));
  EXPECT_EQ(h[0], 4);
  const size_t pad = size_t(h[3]) << 8 | h[4];
  EXPECT_EQ(size_t(h[5]) << 8 | h[6], 0u);
  EXPECT_EQ(wire.size(), e + f + 23 + pad);
  EXPECT_GE(f + pad + (e - 16), 192u);
  auto r = makeReader(cfg);
  auto d = decodeAll(*r, wire);
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_TRUE(d.records[0].empty());
}

TEST(SnellShaped, RecordSizesFollowThePlan) {
  // A PSK whose plan takes the limit as it is (size style 0).
  std::string psk;
  for (int i = 0; psk.empty(); ++i) {
    auto p = v6::deriveProfile(bytesOf("size-" + std::to_string(i)));
    if (p.sizeStyle == 0) psk = "size-" + std::to_string(i);
  }
  SnellConfig cfg = makeShapeConfig(1, psk);
  const v6::Profile& p = *cfg.profile;
  auto w = makeWriter(cfg);
  auto r = makeReader(cfg);
  Bytes wire;
  ASSERT_TRUE(w->write(Bytes(100 * 1024, 5), wire));
  auto d = decodeAll(*r, wire);
  ASSERT_FALSE(d.fatal);
  ASSERT_GT(d.records.size(), 3u);
  int64_t L = p.limitStart;
  for (size_t i = 0; i + 1 < d.records.size(); ++i) {
    const int64_t expect = i == 0 ? std::min<int64_t>(p.firstRecordCap, L) : L;
    EXPECT_EQ(int64_t(d.records[i].size()), expect) << "record " << i;
    L = std::min<int64_t>(p.limitMax, L + p.limitStep);
  }
}

TEST(SnellShaped, RecordLimitRestartsAfterTheIdleTime) {
  std::string psk;
  for (int i = 0; psk.empty(); ++i) {
    auto p = v6::deriveProfile(bytesOf("idle-" + std::to_string(i)));
    if (p.sizeStyle == 0 && p.limitStart + 2 * p.limitStep <= p.limitMax) psk = "idle-" + std::to_string(i);
  }
  SnellConfig cfg = makeShapeConfig(1, psk);
  const v6::Profile& p = *cfg.profile;
  auto w = makeWriter(cfg);
  uint64_t now = 5000;
  w->nowSeconds = [&now] { return now; };
  const size_t big = size_t(p.limitMax) * 2;
  Bytes wire;
  ASSERT_TRUE(w->write(Bytes(size_t(p.firstRecordCap), 1), wire));  // record 0, limit grows by one step
  now += uint64_t(p.idleResetSeconds);  // still within the idle time
  ASSERT_TRUE(w->write(Bytes(big, 2), wire));
  now += uint64_t(p.idleResetSeconds) + 1;  // idle too long
  ASSERT_TRUE(w->write(Bytes(big, 3), wire));
  auto r = makeReader(cfg);
  auto d = decodeAll(*r, wire);
  ASSERT_FALSE(d.fatal);
  size_t i = 1, restart = 0;
  EXPECT_EQ(int64_t(d.records[i].size()), std::min<int64_t>(p.limitMax, p.limitStart + p.limitStep));
  for (size_t sum = 0; sum < big; ++i) sum += d.records[i].size();
  restart = i;  // the first record of the third write
  ASSERT_LT(restart, d.records.size());
  EXPECT_EQ(d.records[restart][0], 3);
  EXPECT_EQ(int64_t(d.records[restart].size()), p.limitStart);
}

TEST(SnellProfile, DeterministicAndInRangeForAnyPsk) {
  auto a = v6::deriveProfile(bytesOf(std::string("same")));
  auto b = v6::deriveProfile(bytesOf(std::string("same")));
  auto c = v6::deriveProfile(bytesOf(std::string("samf")));
  EXPECT_EQ(a.seed0, b.seed0);
  EXPECT_EQ(a.preambleLength, b.preambleLength);
  EXPECT_NE(a.seed0, c.seed0);
  EXPECT_NE(a.seed6, c.seed6);
  for (uint32_t s = 0; s < 300; ++s) {
    Bytes psk = randomBytes(1 + s % 40, s);
    auto p = v6::deriveProfile(psk);
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    EXPECT_TRUE(in(p.paddingStyle, 0, 3) && in(p.padMin, 24, 160) && in(p.padMax, p.padMin, 730));
    EXPECT_TRUE(in(p.padLeadRecords, 2, 8) && in(p.padEvery, 2, 11) && in(p.padSmallPayload, 96, 768));
    EXPECT_TRUE(in(p.densityMinPct, 24, 41) && in(p.densityMaxPct, 58, 76));
    EXPECT_TRUE(in(p.fillerMin, 8, 80) && in(p.fillerMax, p.fillerMin, 128));
    EXPECT_TRUE(in(p.swapStyle, 0, 2) && in(p.swapRounds, 1, 3) && in(p.swapStride, 2, 13) &&
                in(p.swapOffset, 0, 15) && in(p.swapBlock, 8, 64));
    EXPECT_TRUE(in(p.sizeStyle, 0, 2) && in(p.limitStart, 512, 1460) && in(p.firstRecordCap, 256, p.limitStart));
    EXPECT_TRUE(in(p.limitMax, 8192, 16383) && in(p.limitStep, 1024, 2920) && in(p.limitJitter, 16, 182));
    EXPECT_TRUE(in(p.idleResetSeconds, 12, 90) && in(p.targetStyle, 0, 2) && in(p.indexedTargets, 4, 8));
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(in(p.limitTable[i], 4096, p.limitMax) && in(p.targetTable[i], 320, 1460) &&
                  in(p.leadTargetTable[i], 360, 1460));
    EXPECT_TRUE(in(p.targetJitter, 8, 96) && in(p.targetSlackPct, 8, 48));
    EXPECT_TRUE(in(p.patternKeyLength, 1, 8) && in(p.patternGroup, 7, 23) && in(p.digitOffset, 0, 9));
    EXPECT_TRUE(in(p.preambleLength, 32, 144) && in(p.saltMaskFactor, 17, 251) && in(p.shuffleRounds, 1, 4));

    EXPECT_EQ(p.targetSize(3, 1460), 1460);
    EXPECT_EQ(p.targetSize(3, 70000), 65535);
    for (uint32_t i : {0u, 1u, 9u, 100u}) {
      EXPECT_LE(p.paddingLength(i, 65000, p.fillerMax, 0, 0), 65535);
      const int32_t f = p.fillerLength(i);
      EXPECT_TRUE(in(f, p.fillerMin, p.fillerMax));
    }
    const int32_t f0 = p.fillerLength(0);
    const int32_t g0 = p.paddingLength(0, 0, f0, p.preambleLength - 16, p.preambleLength);
    EXPECT_GE(f0 + g0 + p.preambleLength - 16, 192);

    Bytes pad = randomBytes(300, s + 1), ct = randomBytes(200 + s, s + 2);
    Bytes pad0 = pad, ct0 = ct;
    p.swapBytes(s, pad, ct);
    if (s % 10 == 0) {
      EXPECT_NE(pad, pad0);
    }
    p.swapBytes(s, pad, ct);
    EXPECT_EQ(pad, pad0);
    EXPECT_EQ(ct, ct0);
    p.swapBytes(s, {}, ct);
    EXPECT_EQ(ct, ct0);

    std::array<uint8_t, 16> salt;
    Bytes sb = randomBytes(16, s + 3);
    std::copy(sb.begin(), sb.end(), salt.begin());
    Bytes pre(size_t(p.preambleLength));
    p.stylePadding(v6::kPreambleIndex, pre);
    p.embedSalt(salt, pre);
    EXPECT_EQ(p.extractSalt(pre), salt);
  }
}

TEST(SnellMessages, ReplyTexts) {
  struct Case {
    Bytes reply;
    bool ok;
    std::string error;
  } cases[] = {
      {{0}, true, ""},
      {{0, 'd', 'a', 't', 'a'}, true, ""},
      {{}, false, "empty reply"},
      {{2, 7, 3, 'b', 'a', 'd'}, false, "server rejected (code 7): bad"},
      {{2, 7, 5, 'b', 'a', 'd'}, false, "malformed server error reply"},
      {{2, 7}, false, "malformed server error reply"},
      {{9}, false, "unknown reply 9"},
      // Server text reaches the log escaped.
      {{2, 1, 4, 'a', '\n', 0x1b, '\\'}, false, "server rejected (code 1): a\\x0a\\x1b\\x5c"},
  };
  for (const auto& c : cases) {
    size_t count = 9;
    std::string error;
    EXPECT_EQ(parseReply(c.reply, count, error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(count, 1u);
    }
  }
  Bytes longReply = {2, 3, 250};
  longReply.insert(longReply.end(), 250, 'x');
  size_t count = 0;
  std::string error;
  EXPECT_FALSE(parseReply(longReply, count, error));
  EXPECT_EQ(error, "server rejected (code 3): " + std::string(128, 'x') + "...");
}

TEST(SnellMessages, RequestsAndUdpPackets) {
  Bytes out;
  Endpoint ip = Endpoint::fromIp("10.0.0.1", 443, false);
  ASSERT_TRUE(encodeRequest(kCommandTcp, {}, &ip, out));
  EXPECT_EQ(out, (Bytes{1, 5, 0, 8, '1', '0', '.', '0', '.', '0', '.', '1', 1, 0xbb}));
  out.clear();
  const std::string uk = "me";
  Endpoint host = Endpoint::fromHost("a.b", 80);
  ASSERT_TRUE(encodeRequest(kCommandTcp, bytesOf(uk), &host, out));
  EXPECT_EQ(out, (Bytes{1, 5, 2, 'm', 'e', 3, 'a', '.', 'b', 0, 80}));
  out.clear();
  ASSERT_TRUE(encodeRequest(kCommandUdp, {}, nullptr, out));
  EXPECT_EQ(out, (Bytes{1, 6, 0}));
  Bytes longKey(256, 'k');
  Endpoint longHost = Endpoint::fromHost(std::string(256, 'h'), 1);
  EXPECT_FALSE(encodeRequest(kCommandTcp, longKey, &host, out));
  EXPECT_FALSE(encodeRequest(kCommandTcp, {}, &longHost, out));

  // An address wins over a name in UDP packets.
  Endpoint both = Endpoint::fromHost("dns.test", 53);
  both.ip = "127.0.0.1";
  const uint8_t q[2] = {0xab, 0xcd};
  out.clear();
  ASSERT_TRUE(encodeUdpPacket(both, q, out));
  EXPECT_EQ(out, (Bytes{1, 0, 4, 127, 0, 0, 1, 0, 53, 0xab, 0xcd}));
  out.clear();
  ASSERT_TRUE(encodeUdpPacket(Endpoint::fromHost("x.y", 5353), q, out));
  EXPECT_EQ(out, (Bytes{1, 3, 'x', '.', 'y', 0x14, 0xe9, 0xab, 0xcd}));
  out.clear();
  ASSERT_TRUE(encodeUdpPacket(Endpoint::fromIp("::1", 53, true), {}, out));
  EXPECT_EQ(out.size(), 1u + 2 + 16 + 2);
  out.clear();
  EXPECT_FALSE(encodeUdpPacket(Endpoint{}, q, out));
  EXPECT_FALSE(encodeUdpPacket(Endpoint::fromHost(std::string(256, 'n'), 1), q, out));
  EXPECT_TRUE(out.empty());

  struct Case {
    Bytes packet;
    int result;
    std::string sender;
    size_t dataLen;
  } cases[] = {
      {{4, 127, 0, 0, 1, 0, 53, 'x', 'y'}, 1, "127.0.0.1:53", 2},
      {{4, 127, 0, 0, 1, 0, 53, 'x'}, 1, "127.0.0.1:53", 1},
      {{4, 127, 0, 0, 1, 0, 53}, -1, "", 0},  // under 8 bytes: an IPv4 packet carries data
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, 1, "[::1]:53", 0},
      {{4, 127, 0, 0, 1, 0}, -1, "", 0},
      {{5, 1, 2}, -1, "", 0},  // too short to be anything
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, -1, "", 0},
      {{5, 1, 2, 3, 4, 5, 6, 7, 8}, 0, "", 0},
      {{}, -1, "", 0},
  };
  for (const auto& c : cases) {
    Endpoint sender;
    std::span<const uint8_t> data;
    EXPECT_EQ(decodeUdpPacket(c.packet, sender, data), c.result);
    if (c.result == 1) {
      EXPECT_EQ(sender.toString(), c.sender);
      EXPECT_EQ(data.size(), c.dataLen);
    }
  }
}

}  // namespace
}  // namespace quor::snell
