#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/socks_addr.h"
#include "inbound/shadowsocks/ss_inbound.h"
#include "inbound/ss_test_client.h"
#include "proxy/shadowsocks/ss_udp_codec.h"

namespace quor {
namespace {

const Endpoint kClient = Endpoint::fromIp("127.0.0.1", 40000, false);
const Endpoint kDns = Endpoint::fromIp("10.0.0.53", 53, false);

class SsUdpMethods : public ::testing::TestWithParam<test::SsMethodCase> {};

// Client packets open at the listener's end and its replies decode here.
TEST_P(SsUdpMethods, RoundTripWithTheServerEnd) {
  auto loop = createEventLoop();
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey(GetParam(), m, key));
  SsInbound server(*loop, "127.0.0.1", 0, "ss-in", m, key);
  SsUdpClientCodec codec(m, key);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> packet;
    ASSERT_TRUE(codec.encode(kDns, test::bytesOf("query" + std::to_string(i)), packet));
    Endpoint target;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(server.openUdpPacket(packet, kClient, target, payload));
    EXPECT_EQ(target, kDns);
    EXPECT_EQ(test::textOf(payload), "query" + std::to_string(i));

    std::vector<uint8_t> reply;
    ASSERT_TRUE(server.sealUdpReply(kClient, kDns, test::bytesOf("answer"), reply));
    Endpoint from;
    std::vector<uint8_t> got;
    ASSERT_TRUE(codec.decode(reply, from, got));
    EXPECT_EQ(from, kDns);
    EXPECT_EQ(test::textOf(got), "answer");
    // The same reply again is a replay; legacy packets carry no packet id.
    EXPECT_EQ(codec.decode(reply, from, got), !m.is2022);
  }
  if (m.is2022) EXPECT_EQ(codec.nextPacketId(), 3u);
}

INSTANTIATE_TEST_SUITE_P(All, SsUdpMethods, ::testing::ValuesIn(test::allSsMethods()), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(SsUdpCodec, RepliesForAnotherClientSessionAreRefused) {
  auto loop = createEventLoop();
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey({"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}, m, key));
  SsInbound server(*loop, "127.0.0.1", 0, "ss-in", m, key);
  SsUdpClientCodec mine(m, key), other(m, key);
  std::vector<uint8_t> packet, reply;
  ASSERT_TRUE(other.encode(kDns, test::bytesOf("q"), packet));
  Endpoint target;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(server.openUdpPacket(packet, kClient, target, payload));
  ASSERT_TRUE(server.sealUdpReply(kClient, kDns, test::bytesOf("a"), reply));
  Endpoint from;
  EXPECT_FALSE(mine.decode(reply, from, payload));
  EXPECT_TRUE(other.decode(reply, from, payload));
}

// A legacy reply that authenticates but holds no address (exactly salt +
// tag bytes) fails, as does one a byte short of that; the same sealing
// with an address decodes, so the refusal is the address rule's.
TEST(SsUdpCodec, LegacyMinimumAndUncarriableTargets) {
  for (const auto& mc : test::allSsMethods()) {
    SsMethod m;
    std::vector<uint8_t> key;
    ASSERT_TRUE(test::methodAndKey(mc, m, key));
    if (m.is2022) continue;
    SCOPED_TRACE(mc.name);
    auto seal = [&](const std::vector<uint8_t>& body) {
      std::vector<uint8_t> packet(m.saltLength, 0x5a);
      std::vector<uint8_t> subkey(m.keyLength);
      m.sessionSubkey(key, packet, subkey);
      auto cipher = AeadCipher::create(m.kind, subkey);
      std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
      EXPECT_TRUE(cipher->sealWithNonce(nonce, body, {}, packet));
      return packet;
    };
    SsUdpClientCodec codec(m, key);
    Endpoint from;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> withAddress;
    writeSocksAddr(withAddress, kDns);
    withAddress.push_back('x');
    EXPECT_TRUE(codec.decode(seal(withAddress), from, payload));
    EXPECT_EQ(from, kDns);
    std::vector<uint8_t> bare = seal({});
    ASSERT_EQ(bare.size(), m.saltLength + 16);
    EXPECT_FALSE(codec.decode(bare, from, payload));
    bare.pop_back();
    EXPECT_FALSE(codec.decode(bare, from, payload));
  }
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey({"aes-128-gcm", "pw"}, m, key));
  SsUdpClientCodec codec(m, key);
  std::vector<uint8_t> packet;
  EXPECT_FALSE(codec.encode(Endpoint::fromHost("bad name.test", 53), test::bytesOf("q"), packet));
  EXPECT_FALSE(codec.encode(Endpoint::fromHost(std::string(256, 'a'), 53), test::bytesOf("q"), packet));
}

}  // namespace
}  // namespace quor
