#include "inbound/http_proxy_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"

namespace quor {
namespace {

std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HttpProxyRequest, ConnectTargets) {
  struct Case {
    std::string req;
    HttpParseResult want;
    std::string ip, host;
    uint16_t port;
    bool v6;
  } cases[] = {
      {"CONNECT 192.0.2.10:443 HTTP/1.1\r\n\r\n", HttpParseResult::Connect, "192.0.2.10", "", 443, false},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", HttpParseResult::Connect, "2001:db8::1", "", 443, true},
      {"CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n", HttpParseResult::Connect, "2001:db8::1", "", 443, true},
      {"CONNECT example.com:8443 HTTP/1.1\r\n\r\n", HttpParseResult::Connect, "", "example.com", 8443, false},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      // A port above 65535 is refused, never wrapped onto another port.
      {"CONNECT example.com:65979 HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      {"CONNECT example.com:65536 HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      {"CONNECT [::1] HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      {"CONNECT host:443\r\n\r\n", HttpParseResult::Malformed, "", "", 0, false},
      // Line breaks or bytes that cannot be in a host: 400, never forwarded.
      {"CONNECT evil.com\r\nX-Injected: 1:443 HTTP/1.1\r\n\r\n", HttpParseResult::BadTarget, "", "", 0, false},
      {"CONNECT ev\"il.com:443 HTTP/1.1\r\n\r\n", HttpParseResult::BadTarget, "", "", 0, false},
      {"CONNECT [example.com]:443 HTTP/1.1\r\n\r\n", HttpParseResult::BadTarget, "", "", 0, false},
      {"connect example.com:443 HTTP/1.1\r\n\r\n", HttpParseResult::Plain, "", "", 0, false},
      {"GET / HTTP/1.1\r\n", HttpParseResult::NeedMore, "", "", 0, false},
      {std::string(8193, 'A'), HttpParseResult::TooLarge, "", "", 0, false},
      {std::string(8192, 'A'), HttpParseResult::NeedMore, "", "", 0, false},
  };
  for (const auto& c : cases) {
    Endpoint t;
    uint64_t hl = 0;
    EXPECT_EQ(parseConnectRequest(sp(c.req), t, hl), c.want) << c.req.substr(0, 60);
    if (c.want == HttpParseResult::Connect) {
      EXPECT_EQ(t.ip, c.ip);
      EXPECT_EQ(t.host, c.host);
      EXPECT_EQ(t.port, c.port);
      EXPECT_EQ(t.ipv6, c.v6);
      EXPECT_EQ(hl, c.req.size());
    }
  }
}

TEST(HttpProxyRequest, ForwardRewritesHeadAndKeepsBodyFraming) {
  std::string req =
      "POST http://user:pw@192.0.2.10:8080/a?b HTTP/1.1\r\n"
      "Proxy-Connection: keep-alive\r\nAccept: */*\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
      "Transfer-Encoding: chunked\r\nProxy-Authorization: Basic eA==\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  ForwardRequest f;
  ASSERT_EQ(parseForwardRequest(sp(req), f), HttpParseResult::Plain);
  EXPECT_EQ(f.target.ip, "192.0.2.10");
  EXPECT_EQ(f.target.port, 8080);
  EXPECT_EQ(std::string(f.head.begin(), f.head.end()),
            "POST /a?b HTTP/1.1\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
            "Host: 192.0.2.10:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(req.substr(f.headLength), "5\r\nhello\r\n0\r\n\r\n");
}

TEST(HttpProxyRequest, ForwardCases) {
  struct Case {
    std::string req;
    HttpParseResult want;
    std::string host, ip;
    uint16_t port;
    std::string headStart;
  } cases[] = {
      {"GET http://example.com HTTP/1.1\r\n\r\n", HttpParseResult::Plain, "example.com", "", 80,
       "GET / HTTP/1.1\r\nHost: example.com\r\n"},
      {"GET HTTP://example.com/x HTTP/1.0\r\nhOsT: other\r\n\r\n", HttpParseResult::Plain, "example.com", "", 80,
       "GET /x HTTP/1.0\r\nhOsT: other\r\nConnection: close\r\n\r\n"},
      {"GET http://[2001:db8::2]/ HTTP/1.1\r\n\r\n", HttpParseResult::Plain, "", "2001:db8::2", 80,
       "GET / HTTP/1.1\r\nHost: [2001:db8::2]\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
      {"GET https://a.com/ HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
      {"GET http://[2001:db8::2/ HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
      {"GET http://a.com:70000/ HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
      {"GET http://a\x01.com/ HTTP/1.1\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
      {"GET http://a.com/\r\n\r\n", HttpParseResult::Malformed, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    ForwardRequest f;
    EXPECT_EQ(parseForwardRequest(sp(c.req), f), c.want) << c.req;
    if (c.want != HttpParseResult::Plain) continue;
    EXPECT_EQ(f.target.host, c.host);
    EXPECT_EQ(f.target.ip, c.ip);
    EXPECT_EQ(f.target.port, c.port);
    std::string head(f.head.begin(), f.head.end());
    EXPECT_EQ(head.substr(0, c.headStart.size()), c.headStart);
    EXPECT_EQ(head.size() - head.rfind("Connection: close\r\n\r\n"), 21u);
  }
}

TEST(HttpProxyRequest, Authorization) {
  std::string good = base64Encode(std::string_view("alice:s3cret"));
  struct Case {
    std::string headers;
    bool ok, present;
  } cases[] = {
      {"Proxy-Authorization: Basic " + good, true, true},
      {"proxy-authorization:   BASIC   " + good + "  ", true, true},
      {"Proxy-Authorization: Basic " + base64Encode(std::string_view("alice:wrong")), false, true},
      {"Proxy-Authorization: Bearer " + good, false, true},
      {"Proxy-Authorization: Basic!!notb64", false, true},
      {"Proxy-Authorization: Basic eA==\r\nProxy-Authorization: Basic " + good, false, true},
      {"Accept: */*", false, false},
  };
  for (const auto& c : cases) {
    std::string head = "CONNECT a:1 HTTP/1.1\r\n" + c.headers + "\r\n\r\n";
    bool present = false;
    EXPECT_EQ(checkProxyAuthorization(sp(head), "alice", "s3cret", &present), c.ok) << c.headers;
    EXPECT_EQ(present, c.present) << c.headers;
  }
  EXPECT_EQ(connectReplyFor(Error::Rejected), "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(connectReplyFor(Error::Timeout), "HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  EXPECT_EQ(connectReplyFor(Error::Route), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

}  // namespace
}  // namespace quor
