#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "proxy/httpconnect/http_connect_codec.h"
#include "proxy/httpconnect/http_connect_handshake.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::memoryStream;

TEST(HttpConnectCodec, RequestLinesAndHeaders) {
  HttpProxyOptions none;
  auto [wire, s] = memoryStream();
  HttpConnectHandshake v6(*s, Endpoint::fromIp("2001:db8::1", 443, true), none);
  EXPECT_EQ(v6.request(),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");

  HttpProxyOptions pw;
  pw.credentials.password = "pw";
  auto h = buildProxyHeaders(Endpoint::fromHost("h", 80), pw, true);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].first, "Proxy-Authorization");
  EXPECT_EQ(h[1].second, "Basic OnB3");  // base64(":pw")

  HttpProxyOptions extra;
  extra.headers = {{"host", "x"}, {"X-A", "1"}, {"x-a", "2"}};
  h = buildProxyHeaders(Endpoint::fromHost("h", 80), extra, true);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (h1::HeaderList::Pair{"Host", "x"}));
  EXPECT_EQ(h[2], (h1::HeaderList::Pair{"X-A", "2"}));
}

TEST(HttpConnectCodec, HeaderOptionAndPlaceholders) {
  std::string rejected;
  auto pairs = parseHttpHeaderOption("A: 1; ; B:2 ;bad; :x", rejected);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"A", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"B", "2"}));
  EXPECT_EQ(rejected, "bad, :x");

  struct Case {
    std::string text;
    size_t len;  // expected length after expansion, or npos: unchanged
  };
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const Case& c : std::vector<Case>{{"<random-string(8)>", 8}, {"<random-string(2000)>", 1024},
                                         {"<random-string(0)>", 0}, {"<random-string(5-3)>", std::string::npos},
                                         {"<random-string(1234567)>", std::string::npos},
                                         {"<random-string()>", std::string::npos}}) {
    std::string out = expandRandomStrings(c.text);
    if (c.len == std::string::npos) {
      EXPECT_EQ(out, c.text);
    } else {
      EXPECT_EQ(out.size(), c.len) << c.text;
      EXPECT_EQ(out.find_first_not_of(alphabet), std::string::npos);
    }
  }
  EXPECT_NE(expandRandomStrings("<random-string(32)>"), expandRandomStrings("<random-string(32)>"));
  uint32_t lo, hi;
  EXPECT_TRUE(parseLengthRange("3-5", lo, hi));
  EXPECT_EQ(hi, 5u);
}

// Drives one handshake over scripted proxy bytes.
struct Exchange {
  std::shared_ptr<testing::MemoryStream::Wire> wire;
  std::unique_ptr<testing::MemoryStream> stream;
  std::unique_ptr<HttpConnectHandshake> hs;
  explicit Exchange(std::string response) {
    auto [w, s] = memoryStream();
    wire = w;
    stream = std::move(s);
    wire->toRead = std::move(response);
    hs = std::make_unique<HttpConnectHandshake>(*stream, Endpoint::fromHost("t.test", 80), HttpProxyOptions{});
  }
};

TEST(HttpConnectHandshake, ResponsesMapToErrors) {
  struct Case {
    std::string response;
    Error error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", Error::Ok, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", Error::Ok, ""},
      {"HTTP/2 200 OK\r\n\r\n", Error::Proto, "proxy response is not HTTP"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", Error::Proto, "proxy response is not HTTP"},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", Error::Proto, "proxy response is not HTTP"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", Error::Proto,
       "proxy authentication failed (407, check username/password)"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", Error::Rejected, "proxy refused the target (403)"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", Error::Io, "proxy could not reach target (502)"},
      {"HTTP/1.1 504 Gateway Timeout\r\n\r\n", Error::Timeout, "proxy could not reach target (504)"},
      {"HTTP/1.1 301 Moved\r\n\r\n", Error::Proto, "unexpected proxy response status 301"},
      {"HTTP/1.1 200 OK\r\n", Error::Again, ""},
  };
  for (const Case& c : cases) {
    Exchange x(c.response);
    EXPECT_EQ(x.hs->step(), c.error) << c.response;
    EXPECT_EQ(x.hs->message(), c.message) << c.response;
  }
  Exchange closed("HTTP/1.1 200");
  closed.wire->eof = true;
  EXPECT_EQ(closed.hs->step(), Error::Eof);
  EXPECT_EQ(closed.hs->message(), "proxy closed the connection during CONNECT");
}

TEST(HttpConnectHandshake, PayloadAfterHeadStaysAndHeadIsBounded) {
  Exchange x("HTTP/1.1 200 OK\r\n\r\nPAYLOAD");
  ASSERT_EQ(x.hs->step(), Error::Ok);
  char buf[16];
  IoResult r = x.stream->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.bytes), "PAYLOAD");

  const std::string prefix = "HTTP/1.1 200 OK\r\nX: ";
  std::string big = prefix + std::string(8192 - prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(big.size(), 8192u);
  Exchange fits(big);
  EXPECT_EQ(fits.hs->step(), Error::Ok);
  Exchange over(prefix + std::string(9000, 'a'));
  EXPECT_EQ(over.hs->step(), Error::Proto);
  EXPECT_EQ(over.hs->message(), "proxy response header too large");
  EXPECT_EQ(over.wire->toRead.size(), prefix.size() + 9000 - 8193);  // reading stopped at byte 8193
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// HTTP/2 CONNECT headers: lower-case names, credentials first, and none of
// the connection-specific fields HTTP/2 forbids.
TEST(H2ConnectOutbound, HeadersDropConnectionSpecificFields) {
  auto loop = createEventLoop();
  ASSERT_TRUE(loop);
  HttpProxyOptions o;
  o.credentials = {"bob", "hunter2"};
  o.headers = {{"X-Trace", "1"}, {"Connection", "keep-alive"}, {"TE", "trailers"}, {"Host", "h"},
               {"Proxy-Connection", "x"}, {"Upgrade", "ws"}, {"Keep-Alive", "5"}, {"Transfer-Encoding", "chunked"}};
  H2ConnectOutbound ob(*loop, nullptr, Endpoint::fromIp("127.0.0.1", 443, false), o, 500, "p");
  h1::HeaderList h = ob.h2Headers(Endpoint::fromHost("a.test", 443));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].first, "proxy-authorization");
  EXPECT_EQ(h[0].second, "Basic Ym9iOmh1bnRlcjI=");
  EXPECT_EQ(h[1].first, "x-trace");
}

}  // namespace
}  // namespace quor
