// Mieru framing: keys against a Python reference, the nonce counter and
// hint, metadata layouts, whole segments opened the way the server does,
// and the request, reply and UDP frame formats.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "support/command_output.h"
#include "tunnel/mieru/mieru_codec.h"

namespace quor::mieru {
namespace {

using test::commandOutput;
using test::hexOf;

std::array<uint8_t, 32> key32(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

TEST(MieruCodec, KeysMatchReference) {
  if (!test::haveTool("python3")) GTEST_SKIP() << "python3 missing";
  auto hashed = hashPassword("alice", "s3cret");
  auto key = deriveKey(hashed, 1700000000);
  std::string want = commandOutput(
      "/usr/bin/python3 -c \"import hashlib\n"
      "h = hashlib.sha256(b's3cret\\x00alice').digest()\n"
      "r = (1700000000 + 60) // 120 * 120\n"
      "salt = hashlib.sha256(r.to_bytes(8, 'big')).digest()\n"
      "print(h.hex(), hashlib.pbkdf2_hmac('sha256', h, salt, 64, 32).hex())\"");
  EXPECT_EQ(hexOf(hashed) + " " + hexOf(key) + "\n", want);
}

TEST(MieruCodec, KeyTimeQuantisation) {
  auto h = hashPassword("u", "p");
  struct Case {
    uint64_t a, b;
    bool same;
  };
  const Case cases[] = {{59, 0, true},    {60, 120, true},  {179, 120, true}, {180, 240, true},
                        {119, 121, true}, {59, 61, false},  {60, 59, false},  {300, 301, true}};
  for (const auto& c : cases) EXPECT_EQ(deriveKey(h, c.a) == deriveKey(h, c.b), c.same) << c.a << " " << c.b;
}

TEST(MieruCodec, NonceCounterAndUserHint) {
  auto c = makeCipher(key32(1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce, (std::array<uint8_t, 24>{}));
  c->nonce.fill(0);
  c->nonce[21] = 0x07;
  c->nonce[22] = 0xff;
  c->nonce[23] = 0xff;
  incrementNonce(*c);
  EXPECT_EQ(c->nonce[21], 0x08);
  EXPECT_EQ(c->nonce[22], 0x00);
  EXPECT_EQ(c->nonce[23], 0x00);
  c->nonce.fill(0xff);
  incrementNonce(*c);
  EXPECT_EQ(c->nonce, (std::array<uint8_t, 24>{}));

  TrafficPattern p;  // nonce type 0: bytes stay random
  initNonce(*c, "alice", &p);
  std::vector<uint8_t> hint(5 + 16);
  std::copy_n("alice", 5, hint.begin());
  std::copy_n(c->nonce.begin(), 16, hint.begin() + 5);
  auto h = sha256(hint);
  EXPECT_TRUE(std::equal(h.begin(), h.begin() + 4, c->nonce.begin() + 20));

  auto d = makeCipher(key32(1));
  initNonce(*d, "", nullptr);
  initNonce(*c, "", nullptr);
  EXPECT_NE(c->nonce, d->nonce);  // all 24 bytes random, no hint
}

TEST(MieruCodec, MetadataLayouts) {
  Metadata s;
  s.type = CloseResponse;
  s.timestamp = 0x01020304;
  s.sessionId = 0xa1b2c3d4;
  s.seq = 9;
  s.status = 1;
  s.payloadLen = 0x0405;
  s.suffixLen = 7;
  s.prefixLen = 3;  // not on the wire for the session layout
  auto b = encodeMetadata(s);
  EXPECT_EQ(hexOf(b), "050001020304a1b2c3d40000000901040507" + std::string(28, '0'));
  Metadata back;
  ASSERT_TRUE(parseMetadata(b, back));
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.payloadLen, 0x0405);
  EXPECT_EQ(back.suffixLen, 7);
  EXPECT_EQ(back.prefixLen, 0);

  Metadata d;
  d.type = ServerDataLowEntropy;
  d.lowEntropyMode = 2;
  d.sessionId = 1;
  d.seq = 2;
  d.ackSeq = 3;
  d.window = 4096;
  d.fragment = 1;
  d.prefixLen = 9;
  d.payloadLen = 40;
  d.suffixLen = 10;
  d.lowEntropyMask = 0xdeadbeef;
  d.plainLen = 25;
  d.maskRotation = 32;
  b = encodeMetadata(d);
  EXPECT_EQ(hexOf(b), "0b02000000000000000100000002000000031000010900280adeadbeef001920");
  ASSERT_TRUE(parseMetadata(b, back));
  EXPECT_EQ(back.lowEntropyMode, 2);
  EXPECT_EQ(back.lowEntropyMask, 0xdeadbeefu);
  EXPECT_EQ(back.plainLen, 25);
  EXPECT_EQ(back.maskRotation, 32);
  EXPECT_EQ(back.prefixLen, 9);

  d.type = ServerData;  // low-entropy fields stay off the wire
  b = encodeMetadata(d);
  EXPECT_EQ(hexOf(b), "0700000000000000000100000002000000031000010900280a00000000000000");
  for (uint8_t t : {0, 1, 12, 255}) {
    b[0] = t;
    EXPECT_FALSE(parseMetadata(b, back)) << int(t);
  }
}

// Opens segments the way the server end does.
struct Opener {
  CipherPtr c;
  std::vector<uint8_t> wire;
  size_t at = 0;
  bool first = true;
  explicit Opener(std::span<const uint8_t, 32> key) : c(makeCipher(key)) {}
  bool next(Metadata& m, std::vector<uint8_t>& payload) {
    if (first) {
      std::copy_n(wire.begin(), 24, c->nonce.begin());
      at = 24;
      first = false;
    }
    std::vector<uint8_t> plain;
    if (!openNext(*c, std::span(wire).subspan(at, 48), plain) || plain.size() != 32) return false;
    at += 48;
    if (!parseMetadata(plain, m)) return false;
    at += m.prefixLen;
    payload.clear();
    if (m.payloadLen) {
      std::vector<uint8_t> block;
      if (isLowEntropyType(m.type)) {
        if (!lowEntropyDecode(std::span(wire).subspan(at, m.payloadLen), m.plainLen, m.lowEntropyMode,
                              m.lowEntropyMask, m.maskRotation, block))
          return false;
        block.insert(block.end(), wire.begin() + long(at + m.payloadLen), wire.begin() + long(at + m.payloadLen + 16));
      } else {
        block.assign(wire.begin() + long(at), wire.begin() + long(at + m.payloadLen + 16));
      }
      if (!openNext(*c, block, payload)) return false;
      at += m.payloadLen + 16;
    }
    at += m.suffixLen;
    return true;
  }
};

TEST(MieruCodec, SegmentsOpenOnTheOtherSide) {
  auto key = deriveKey(hashPassword("u", "p"), 1000);
  auto send = makeCipher(key);
  TrafficPattern pattern;
  pattern.lowEntropyMode = 1;
  pattern.maskRotation = 5;
  initNonce(*send, "u", &pattern);
  Opener server(key);

  // An empty payload: no block, no tag, one nonce value.
  Metadata open;
  open.type = OpenRequest;
  open.sessionId = 77;
  ASSERT_TRUE(encodeSegment(*send, true, open, {}, server.wire, pattern));
  EXPECT_EQ(server.wire.size(), 24u + 48 + open.suffixLen);
  EXPECT_EQ(open.prefixLen, 0);

  // Five bytes in mode 1: plainLen 5, payloadLen 16, a 16 + 16 byte block.
  Metadata le;
  le.type = ClientDataLowEntropy;
  le.sessionId = 77;
  le.seq = 1;
  const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  size_t before = server.wire.size();
  ASSERT_TRUE(encodeSegment(*send, false, le, five, server.wire, pattern));
  EXPECT_EQ(le.plainLen, 5);
  EXPECT_EQ(le.payloadLen, 16);
  EXPECT_EQ(server.wire.size() - before, 48u + le.prefixLen + 32 + le.suffixLen);

  Metadata plain;
  plain.type = ClientData;
  plain.sessionId = 77;
  plain.seq = 2;
  std::vector<uint8_t> big(3000, 0x5a);
  ASSERT_TRUE(encodeSegment(*send, false, plain, big, server.wire, pattern));
  EXPECT_EQ(plain.payloadLen, 3000);

  Metadata m;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(server.next(m, payload));
  EXPECT_EQ(m.type, OpenRequest);
  EXPECT_EQ(m.sessionId, 77u);
  EXPECT_TRUE(payload.empty());
  ASSERT_TRUE(server.next(m, payload));
  EXPECT_EQ(m.type, ClientDataLowEntropy);
  EXPECT_EQ(m.seq, 1u);
  EXPECT_EQ(payload, five);
  ASSERT_TRUE(server.next(m, payload));
  EXPECT_EQ(payload, big);
  EXPECT_EQ(server.at, server.wire.size());

  // A flipped ciphertext byte fails the open, and the counter still moves.
  auto c = makeCipher(key);
  std::vector<uint8_t> out;
  ASSERT_TRUE(encodeSegment(*c, false, plain, big, out, pattern));
  auto r = makeCipher(key);
  out[5] ^= 1;
  std::vector<uint8_t> sink;
  EXPECT_FALSE(openNext(*r, std::span(out).first(48), sink));
  EXPECT_EQ(r->nonce[23], 1);
}

TEST(MieruCodec, RequestAndReply) {
  std::vector<uint8_t> req;
  writeSocksRequest(req, 3, Endpoint{"", "10.1.2.3", 53, false});
  EXPECT_EQ(hexOf(req), "050300010a0102030035");
  uint8_t rep = 0xff;
  struct Case {
    std::string hex;
    int64_t result;
    int rep;
  };
  const Case cases[] = {
      {"0500", 0, -1},
      {"0400000100000000", -1, -1},
      {"05000001000000000000", 10, 0},
      {"0505000100000000", 0, 5},  // address cut short: incomplete, not invalid
      {"0501000300", -1, 1},       // empty host name
      {"0500000561", -1, 0},       // unknown address type
  };
  for (const auto& c : cases) {
    rep = 0xff;
    auto b = test::bytesOfHex(c.hex);
    EXPECT_EQ(parseSocksReply(b, rep), c.result) << c.hex;
    if (c.rep >= 0) {
      EXPECT_EQ(rep, c.rep) << c.hex;
    }
  }
}

TEST(MieruCodec, UdpFrames) {
  std::vector<uint8_t> f;
  const std::vector<uint8_t> payload = {0xaa, 0xbb};
  writeUdpFrame(f, Endpoint{"", "127.0.0.1", 53, false}, payload);
  EXPECT_EQ(hexOf(f), "00000c000000017f0000010035aabbff");
  Endpoint peer;
  std::span<const uint8_t> got;
  EXPECT_EQ(parseUdpFrame(f, peer, got), 16);
  EXPECT_EQ(peer.toString(), "127.0.0.1:53");
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), payload);

  struct Case {
    std::string hex;
    int64_t result;
    size_t payloadLen;
  };
  const Case cases[] = {
      {"0000", 0, 0},
      {"01000a", -1, 0},
      {"00000c000000017f0000010035aabb", 0, 0},       // incomplete
      {"00000c000000017f0000010035aabbfe", -1, 0},    // trailer
      {"00000c000001017f0000010035aabbff", -1, 0},    // reserved byte
      {"000003000000ff", -1, 0},                      // length below 4
      {"00000a000000017f0000010035ff", 14, 0},        // empty payload
      {"000006000000017f00ff", -1, 0},                // address cut by the length
      {"00000c000000057f0000010035aabbff", -1, 0},    // bad address type
  };
  for (const auto& c : cases) {
    auto b = test::bytesOfHex(c.hex);
    got = {};
    EXPECT_EQ(parseUdpFrame(b, peer, got), c.result) << c.hex;
    if (c.result > 0) {
      EXPECT_EQ(got.size(), c.payloadLen) << c.hex;
    }
  }
  // A two-frame buffer parses one frame at a time.
  std::vector<uint8_t> two;
  writeUdpFrame(two, Endpoint{"dns.test", "", 5353, false}, payload);
  writeUdpFrame(two, Endpoint{"", "::1", 53, true}, {});
  int64_t n = parseUdpFrame(two, peer, got);
  ASSERT_GT(n, 0);
  EXPECT_EQ(peer.host, "dns.test");
  EXPECT_EQ(parseUdpFrame(std::span(two).subspan(size_t(n)), peer, got), int64_t(two.size()) - n);
  EXPECT_TRUE(peer.ipv6);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace quor::mieru
