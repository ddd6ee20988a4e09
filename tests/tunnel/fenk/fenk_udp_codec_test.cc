#include <gtest/gtest.h>

#include "core/random.h"
#include "core/digest.h"
#include "tunnel/fenk/fenk_hello.h"
#include "tunnel/fenk/fenk_udp_codec.h"
#include "qutls/qutls.h"

namespace quor::fenk {
namespace {

Key udpPsk() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 5 + 3);
  return k;
}

// The server's half of the exchange, from the hello that quor built.
struct Responder {
  Responder() : keys(deriveCarrierKeys(udpPsk(), label::kUdpCarrier)), user(deriveUserKeys(keys, "")) {}

  // A reply granting `granted`, padded by `pad` bytes after the payload.
  Bytes reply(const Bytes& hello, uint16_t granted, size_t pad = 0) {
    Bytes body, payload;
    EXPECT_TRUE(openUdpHello(keys, kClientToServer, hello, body));
    NoiseState ns;
    ns.initialize(asBytes(keys.label));
    Key th, tk;
    NoiseState::noiseHkdf(ns.ck, user.noiseKey, &ns.ck, &th, &tk);
    ns.mixHash(th);
    ns.k = tk;
    const ByteSpan re(body.data() + 8, 32);
    ns.mixHash(re);
    ns.mixKey(re);
    EXPECT_TRUE(ns.decryptAndHash(ByteSpan(body.data() + 40, body.size() - 40), payload));
    requested = readU16(payload.data() + 8);
    Key e, epub, dh;
    fillRandom(e);
    qutls_x25519_public(e.data(), epub.data());
    ns.mixHash(epub);
    ns.mixKey(epub);
    qutls_x25519(e.data(), re.data(), dh.data());
    ns.mixKey(dh);
    Bytes msg2(epub.begin(), epub.end()), rp;
    appendI64(rp, 1000);
    appendU16(rp, granted);
    rp.resize(rp.size() + pad);
    ns.encryptAndHash(rp, msg2);
    uint8_t nonce[24] = {7};
    return sealUdpHello(keys, kServerToClient, nonce, msg2);
  }

  CarrierKeys keys;
  UserKeys user;
  uint16_t requested = 0;
};

TEST(FenkUdp, HelloSizeAndReplyChecks) {
  Responder r;
  NoiseState ns;
  const Bytes hello = buildUdpHello(r.keys, r.user, 1000, 1452, systemRng(), ns);
  EXPECT_GE(hello.size(), size_t(r.keys.shape.helloMin));
  EXPECT_LE(hello.size(), 512u);
  DirectionKeys c2s, s2c;
  int64_t t = 0;
  uint16_t granted = 0;
  struct Case {
    uint16_t granted;
    size_t pad;
    int want;
  };
  // 98 bytes is the smallest reply; 97 and 513 are never looked at.
  for (const Case c : {Case{1452, 0, 0}, Case{1232, 0, 0}, Case{1231, 0, 2}, Case{1453, 0, 2}, Case{1452, 414, 0},
                       Case{1452, 415, 1}}) {
    const Bytes rep = r.reply(hello, c.granted, c.pad);
    EXPECT_EQ(openUdpReply(r.keys, ns, rep, 1024, 1452, c2s, s2c, t, granted), c.want)
        << c.granted << " pad " << c.pad << " size " << rep.size();
  }
  EXPECT_EQ(r.requested, 1452);
  const Bytes good = r.reply(hello, 1300);
  EXPECT_EQ(openUdpReply(r.keys, ns, ByteSpan(good).first(97), 1024, 1452, c2s, s2c, t, granted), 1);
  EXPECT_EQ(openUdpReply(r.keys, ns, good, good.size() - 1, 1452, c2s, s2c, t, granted), 1);
  Bytes forged = good;
  forged[40] ^= 1;
  EXPECT_EQ(openUdpReply(r.keys, ns, forged, 1024, 1452, c2s, s2c, t, granted), 1);
  EXPECT_EQ(openUdpReply(r.keys, ns, good, 1024, 1452, c2s, s2c, t, granted), 0);
  EXPECT_EQ(granted, 1300);
  EXPECT_EQ(t, 1000);
}

DirectionKeys someKeys() {
  DirectionKeys k;
  k.dataKey.fill(9);
  k.headerKey.fill(10);
  return k;
}

TEST(FenkUdp, DatagramSizesAndChecks) {
  DatagramSealer sealer(someKeys());
  DatagramOpener opener(someKeys());
  uint64_t c = 0;
  uint8_t type = 0;
  ByteSpan body;
  const Bytes empty = sealer.seal(udp::kData, {}, 0);
  EXPECT_EQ(empty.size(), 27u);
  EXPECT_FALSE(opener.open(ByteSpan(empty).first(26), c, type, body));
  EXPECT_TRUE(opener.open(empty, c, type, body));
  EXPECT_EQ(c, 0u);
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes ping = sealer.seal(udp::kPing, nonce, 1352 - udp::kPingOverhead);
  EXPECT_EQ(ping.size(), 1352u);
  ASSERT_TRUE(opener.open(ping, c, type, body));
  EXPECT_EQ(type, udp::kPing);
  EXPECT_EQ(Bytes(body.begin(), body.end()), Bytes(nonce, nonce + 8));
  EXPECT_TRUE(sealer.seal(udp::kData, Bytes(65536), 0).empty());
  // The counter travels protected: a flipped bit makes another counter
  // whose tag does not match.
  Bytes bad = sealer.seal(udp::kData, Bytes(5, 1), 0);
  bad[7] ^= 1;
  EXPECT_FALSE(opener.open(bad, c, type, body));
}

TEST(FenkUdp, ReplayWindow) {
  ReplayWindow w;
  for (uint64_t c : {5, 3}) {
    EXPECT_TRUE(w.fresh(c));
    w.add(c);
  }
  EXPECT_FALSE(w.fresh(3));
  EXPECT_TRUE(w.fresh(4));
  w.add(2000);
  EXPECT_FALSE(w.fresh(976));
  EXPECT_TRUE(w.fresh(977));
  EXPECT_FALSE(w.fresh(2000));
  EXPECT_TRUE(w.fresh(2001));
}

}  // namespace
}  // namespace quor::fenk
