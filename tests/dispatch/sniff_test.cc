#include "dispatch/sniff.h"

#include "support/client_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

using testing::clientHello;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sniff, TlsServerName) {
  auto ch = clientHello("Example.COM.");
  auto r = sniffHost(ch);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.proto, sniff::Proto::Tls);
  EXPECT_EQ(r.host, "example.com");
  // Truncated record: need more.
  std::vector<uint8_t> part(ch.begin(), ch.begin() + 20);
  EXPECT_EQ(sniffHost(part).status, 0);
  // Complete hello without server_name: give up at once.
  EXPECT_EQ(sniffHost(clientHello("")).status, 1);
}

TEST(Sniff, TlsRecordLengthLimit) {
  std::vector<uint8_t> hdr{22, 3, 1, uint8_t(16390 >> 8), uint8_t(16390 & 0xFF), 1};
  EXPECT_EQ(sniffTls(hdr).status, 1);
  std::vector<uint8_t> ok{22, 3, 1, uint8_t(16389 >> 8), uint8_t(16389 & 0xFF), 1};
  EXPECT_EQ(sniffTls(ok).status, 0);
}

TEST(Sniff, HttpHostCases) {
  struct Case {
    const char* data;
    int status;
    const char* host;
  } cases[] = {
      {"GE", 0, ""},
      {"", 0, ""},
      {"get / HTTP/1.1\r\nHost: a.com\r\n\r\n", 1, ""},
      {"GET / HTTP/1.1\r\nHost: WWW.Example.com.:8080\r\n\r\n", 2, "www.example.com"},
      {"GET / HTTP/1.1\r\nHOST : a.b\r\n\r\n", 2, "a.b"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 1, ""},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", 1, ""},
      {"GET / HTTP/1.1\r\nHost: a..b\r\nHost: good.com\r\n\r\n", 1, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 1, ""},
      {"GET / HTTP/1.1\r\nHost: x.y", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = sniffHost(bytes(c.data));
    EXPECT_EQ(r.status, c.status) << c.data;
    EXPECT_EQ(r.host, c.host) << c.data;
  }
  std::string big = "GET / HTTP/1.1\r\n" + std::string(16388 - 16, 'x');
  EXPECT_EQ(sniffHttp(bytes(big)).status, 0);
  big += "x";
  EXPECT_EQ(sniffHttp(bytes(big)).status, 1);
}

TEST(Sniff, ValidHostNames) {
  EXPECT_TRUE(isValidSniHost("a_b-c.example"));
  EXPECT_FALSE(isValidSniHost("-a.com"));
  EXPECT_FALSE(isValidSniHost("1.2.3.4"));
  EXPECT_FALSE(isValidSniHost("a:b"));
  EXPECT_FALSE(isValidSniHost(std::string(254, 'a')));
}

TEST(Sniff, ClassifyPayload) {
  std::vector<uint8_t> stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  stun.resize(20, 0);
  EXPECT_EQ(classifyPayload(stun, true, 9999), "stun");
  std::vector<uint8_t> quicV2{0xC3, 0x6b, 0x33, 0x43, 0xcf, 0, 0, 0};
  EXPECT_EQ(classifyPayload(quicV2, true, 443), "quic");
  EXPECT_EQ(classifyPayload(bytes("abc"), true, 53), "dns");
  EXPECT_EQ(classifyPayload(bytes("abc"), true, 19302), "stun");
  EXPECT_EQ(classifyPayload(bytes("PRI * HTTP/2.0\r\n"), false, 0), "http");
  EXPECT_EQ(classifyPayload(clientHello("a.com"), false, 0), "tls");
  EXPECT_EQ(classifyPayload(bytes("xyz"), false, 0), "");
}

}  // namespace
}  // namespace quor
