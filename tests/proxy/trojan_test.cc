#include <gtest/gtest.h>

#include "core/socks_addr.h"
#include "proxy/trojan/trojan_codec.h"
#include "proxy/trojan/trojan_stream.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::memoryStream;

const std::string kToken = "91b75cfd587767890daedf3574a60a2f0ba6853a9b8b1820bf471f57";

TEST(TrojanCodec, TokenIsHexSha224OfThePassword) {
  EXPECT_EQ(trojanToken("trojan-pass"), kToken);
  EXPECT_EQ(trojanToken("trojan-pass"), trojanToken("trojan-pass"));
}

// The header goes out whole, ahead of the payload, and only then the payload.
TEST(TrojanStream, RequestPrecedesPayloadAndWaitsForRoom) {
  auto [wire, inner] = memoryStream();
  wire->writeRoom = 10;
  TrojanStream s(std::move(inner), kToken, Endpoint::fromIp("1.2.3.4", 80, false), TrojanStream::kConnect);
  EXPECT_TRUE(s.pending() & Event::Writable);
  IoResult r = s.write("GET", 3);
  EXPECT_EQ(r.error, Error::Again);  // header not fully written: no payload taken
  EXPECT_EQ(wire->written.size(), 10u);
  EXPECT_EQ(s.flush(), Error::Again);
  wire->writeRoom = UINT64_MAX;
  r = s.write("GET", 3);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(r.bytes, 3u);
  EXPECT_FALSE(s.pending() & Event::Writable);
  const std::string expect = kToken + std::string("\r\n\x01\x01\x01\x02\x03\x04\x00\x50\r\nGET", 15);
  EXPECT_EQ(wire->written, expect);
}

TEST(TrojanStream, EmptyWriteSendsHeaderShutdownBeforeWriteDoesNot) {
  {
    auto [wire, inner] = memoryStream();
    TrojanStream s(std::move(inner), kToken, Endpoint::fromHost("a.test", 443), TrojanStream::kUdp);
    IoResult r = s.write("", 0);
    EXPECT_EQ(r.error, Error::Ok);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(wire->written.substr(56, 3), std::string("\r\n\x03", 3));
  }
  {
    auto [wire, inner] = memoryStream();
    TrojanStream s(std::move(inner), kToken, Endpoint::fromHost("a.test", 443), TrojanStream::kConnect);
    EXPECT_EQ(s.shutdownWrite(), Error::Ok);
    EXPECT_TRUE(wire->shutdown);
    EXPECT_TRUE(wire->written.empty());
  }
}

TEST(TrojanCodec, UdpFramesSplitAndMalformed) {
  std::vector<uint8_t> wire;
  writeTrojanUdpFrame(Endpoint::fromIp("10.0.0.1", 53, false), std::vector<uint8_t>{'q', 'r'}, wire);
  writeTrojanUdpFrame(Endpoint::fromHost("dns.test", 5353), std::vector<uint8_t>(65535, 7), wire);
  Endpoint from;
  std::span<const uint8_t> payload;
  // Every prefix of the first frame asks for more.
  for (size_t n = 0; n < 13; ++n)
    EXPECT_EQ(readTrojanUdpFrame(std::span<const uint8_t>(wire).first(n), from, payload), 0) << n;
  ASSERT_EQ(readTrojanUdpFrame(wire, from, payload), 13);
  EXPECT_EQ(from.ip, "10.0.0.1");
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "qr");
  auto second = std::span<const uint8_t>(wire).subspan(13);
  ASSERT_EQ(readTrojanUdpFrame(second, from, payload), int64_t(12 + 4 + 65535));
  EXPECT_EQ(from.host, "dns.test");
  EXPECT_EQ(payload.size(), 65535u);
  wire[7 + 2] = 'x';  // the CR after the length
  EXPECT_EQ(readTrojanUdpFrame(wire, from, payload), -1);
}

}  // namespace
}  // namespace quor
