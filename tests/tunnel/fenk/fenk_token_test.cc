#include <gtest/gtest.h>

#include "core/hmac.h"
#include "tunnel/fenk/fenk_token.h"
#include "tunnel/fenk/fenk_udp_frame.h"

namespace quor::fenk {
namespace {

struct CountingRng : Rng {
  explicit CountingRng(uint8_t value) : value(value) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = value;
    drawn += out.size();
  }
  uint8_t value;
  size_t drawn = 0;
};

Key tokenPsk() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 11 + 2);
  return k;
}

Bytes exportedBytes() { return Bytes(32, 0x5a); }

TEST(FenkToken, TokenLayoutAndProof) {
  const CarrierKeys keys = deriveCarrierKeys(tokenPsk(), label::kTokenCarrier);
  for (const char* user : {"", "alice"}) {
    SCOPED_TRACE(user);
    const UserKeys u = deriveUserKeys(keys, user);
    const Bytes ex = exportedBytes();
    const std::string token = makeToken(u, ex);
    ASSERT_EQ(token.size(), kTokenLen);
    EXPECT_EQ(token.substr(0, 5), "fenk ");
    EXPECT_EQ(token.substr(5, 11), base64UrlNoPad(u.kid));
    EXPECT_EQ(token[16], '.');
    // The tag is HMAC over the direction tag then the exported bytes, cut to 16 bytes.
    Bytes msg(label::kDirection[kClientToServer].begin(), label::kDirection[kClientToServer].end());
    msg.insert(msg.end(), ex.begin(), ex.end());
    const auto mac = hmacSha256(u.tokenKey, msg);
    EXPECT_EQ(token.substr(17), base64UrlNoPad(ByteSpan(mac.data(), 16)));

    const std::string proof = tokenTag(u, label::kDirection[kServerToClient], ex);
    EXPECT_EQ(proof.size(), kTagLen);
    EXPECT_TRUE(checkServerProof(u, ex, proof));
    EXPECT_FALSE(checkServerProof(u, ex, token.substr(17)));  // the client's own tag is no proof
    EXPECT_FALSE(checkServerProof(u, ex, proof.substr(0, 21)));
    EXPECT_FALSE(checkServerProof(u, ex, proof + "A"));
    std::string flipped = proof;
    flipped[21] = flipped[21] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(checkServerProof(u, ex, flipped));
    Bytes other = ex;
    other[0] ^= 1;  // another TLS session
    EXPECT_FALSE(checkServerProof(u, other, proof));
  }
  EXPECT_EQ(kExporterLabel.size(), 29u);
  EXPECT_EQ(kExporterLabel.substr(0, 9), "EXPORTER-");
}

TEST(FenkUdpFrame, LayoutAndParse) {
  Endpoint v4;
  v4.ip = "10.0.0.1";
  v4.port = 53;
  Bytes payload(100, 0xab);
  Bytes out;
  ASSERT_TRUE(appendUdpFrame(out, v4, payload, 20));
  ASSERT_EQ(out.size(), 5 + 7 + 100 + 20u);
  EXPECT_EQ(out[0] << 8 | out[1], 3 + 7 + 100 + 20);
  EXPECT_EQ(out[2], kUdpFrameDatagram);
  EXPECT_EQ(out[3] << 8 | out[4], 107);

  ParsedFrame f;
  ASSERT_EQ(parseUdpFrame(out, f), FrameParse::Datagram);
  EXPECT_EQ(f.size, out.size());
  EXPECT_EQ(f.peer.ip, "10.0.0.1");
  EXPECT_EQ(f.peer.port, 53);
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), payload);
  // A frame split over reads parses once whole.
  for (size_t cut : {0u, 1u, 2u, 50u, unsigned(out.size() - 1)})
    EXPECT_EQ(parseUdpFrame(ByteSpan(out.data(), cut), f), FrameParse::NeedMore) << cut;

  struct Case {
    const char* what;
    Bytes bytes;
    FrameParse want;
  };
  const Case cases[] = {
      {"L = 2", {0, 2, 17, 0}, FrameParse::Malformed},
      {"C + 3 > L", {0, 4, 17, 0, 2, 1}, FrameParse::Malformed},
      {"other type skipped", {0, 5, 18, 0, 0, 9, 9}, FrameParse::Skip},
      {"address cut short by C", {0, 6, 17, 0, 3, 1, 10, 0}, FrameParse::Malformed},
      {"unknown address type", {0, 10, 17, 0, 7, 9, 1, 2, 3, 4, 0, 53}, FrameParse::Malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(parseUdpFrame(c.bytes, f), c.want) << c.what;
  ASSERT_EQ(parseUdpFrame(cases[2].bytes, f), FrameParse::Skip);
  EXPECT_EQ(f.size, 7u);

  Bytes keep = {1, 2, 3};
  Endpoint bad;
  bad.host = "has space";
  bad.port = 53;
  EXPECT_FALSE(appendUdpFrame(keep, bad, payload, 0));
  EXPECT_FALSE(appendUdpFrame(keep, v4, Bytes(65535 - 3 - 7 + 1), 0));  // L would be 65536
  EXPECT_TRUE(appendUdpFrame(keep, v4, Bytes(65535 - 3 - 7), 0));
  EXPECT_EQ(keep.size(), 3 + 2 + 65535u);
}

TEST(FenkUdpFrame, LeadingFramePadding) {
  ShapeParams shape;
  shape.recordMin = 600;
  shape.recordMax = 900;
  shape.recordSlack = 64;
  CountingRng low(0), high(255);
  // A 100-byte payload to an IPv4 peer: s = 110, padded to 600..900.
  EXPECT_EQ(framePadding(shape, low, 110), 490);
  EXPECT_EQ(framePadding(shape, high, 110), 600 + int32_t(0xffffffffu % 301) - 110);
  EXPECT_LE(framePadding(shape, high, 110), 790);
  // Already large: 0..slack extra bytes, never past 16368.
  EXPECT_EQ(framePadding(shape, low, 1000), 0);
  EXPECT_LE(framePadding(shape, high, 1000), 64);
  EXPECT_EQ(framePadding(shape, high, 16360), 8);
  shape.recordMin = shape.recordMax = 16368;
  EXPECT_EQ(framePadding(shape, low, 10), 16358);
}

}  // namespace
}  // namespace quor::fenk
