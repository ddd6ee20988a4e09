#include "transport/http/h1_message.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::h1 {
namespace {

TEST(H1Message, RequestHeads) {
  struct Case {
    std::string head;
    ParseStatus want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Complete},
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Complete},  // one empty line before is tolerated
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Malformed},
      {"get /x HTTP/1.0\r\n\r\n", ParseStatus::Complete},                // any token is a method
      {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/1.1 \r\n\r\n", ParseStatus::Malformed},
      {"GET / http/1.1\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/2.0\r\n\r\n", ParseStatus::Malformed},
      {"GET /\x80\xff HTTP/1.1\r\n\r\n", ParseStatus::Complete},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
      {"G(T / HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", ParseStatus::Malformed},       // bare LF
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", ParseStatus::Malformed},  // bare CR
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseStatus::Malformed},    // space before the colon
      {"GET / HTTP/1.1\r\nHost: a\r\n\tfolded\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", ParseStatus::Malformed},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", ParseStatus::Complete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", ParseStatus::Malformed},  // no empty line
  };
  for (auto& c : cases) {
    Request r;
    r.method = "untouched";
    EXPECT_EQ(parseRequestHead(c.head, r), c.want) << c.head;
    if (c.want != ParseStatus::Complete) {
      EXPECT_EQ(r.method, "untouched") << c.head;
    }
  }
  Request r;
  ASSERT_EQ(parseRequestHead("POST /p?q=1#f HTTP/1.1\r\nHost:  a  \r\nX-A:b\r\n\r\n", r), ParseStatus::Complete);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/p?q=1#f");
  EXPECT_EQ(r.version, "HTTP/1.1");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].second, "a");
  EXPECT_EQ(r.headers[1].second, "b");
  EXPECT_EQ(serializeRequestHead(r), "POST /p?q=1#f HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\r\n");
}

TEST(H1Message, StatusLines) {
  struct Case {
    std::string line;
    ParseStatus want;
    int status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", ParseStatus::Complete, 200, "OK"},
      {"HTTP/1.0 404", ParseStatus::Complete, 404, ""},
      {"HTTP/1.1 204 ", ParseStatus::Complete, 204, ""},
      {"HTTP/1.1 200 a\tb c", ParseStatus::Complete, 200, "a\tb c"},
      {"HTTP/1.1 099 Low", ParseStatus::Malformed, 0, ""},
      {"HTTP/1.1 2000 OK", ParseStatus::Malformed, 0, ""},
      {"HTTP/1.1 20x OK", ParseStatus::Malformed, 0, ""},
      {"http/1.1 200 OK", ParseStatus::Malformed, 0, ""},
      {"HTTP/1.1 200 O\x01K", ParseStatus::Malformed, 0, ""},
      {"HTTP/1.1 200 O\x7fK", ParseStatus::Malformed, 0, ""},
      {"HTTP/1.1  200", ParseStatus::Malformed, 0, ""},
  };
  for (auto& c : cases) {
    Response r;
    ASSERT_EQ(parseResponseHead(c.line + "\r\n\r\n", r), c.want) << c.line;
    if (c.want != ParseStatus::Complete) continue;
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.reason, c.reason) << c.line;
  }
  Response r;
  r.version = "HTTP/1.1";
  r.status = 204;
  EXPECT_EQ(serializeResponseHead(r), "HTTP/1.1 204 \r\n\r\n");  // the space stays with an empty reason
}

TEST(H1Message, HeaderLineCountIsBounded) {
  auto head = [](int n) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  Response r;
  EXPECT_EQ(parseResponseHead(head(256), r), ParseStatus::Complete);
  EXPECT_EQ(r.headers.size(), 256u);
  EXPECT_EQ(parseResponseHead(head(257), r), ParseStatus::TooLarge);
}

TEST(H1Message, KeepAlive) {
  auto hl = [](std::string conn) {
    HeaderList h;
    if (!conn.empty()) h.add("Connection", conn);
    return h;
  };
  EXPECT_TRUE(wantsKeepAlive("HTTP/1.1", hl("")));
  EXPECT_FALSE(wantsKeepAlive("HTTP/1.1", hl("keep-alive, Close")));
  EXPECT_FALSE(wantsKeepAlive("HTTP/1.0", hl("")));
  EXPECT_TRUE(wantsKeepAlive("HTTP/1.0", hl("Keep-Alive")));
}

TEST(H1Message, ContentLengthAndTransferEncoding) {
  struct Len {
    std::vector<std::string> values;
    bool ok;
    uint64_t len;
  } lens[] = {
      {{"007"}, true, 7},
      {{"5, 5"}, true, 5},
      {{"5", "5"}, true, 5},
      {{"5", "6"}, false, 0},
      {{"5, 6"}, false, 0},
      {{"9223372036854775807"}, true, 9223372036854775807ULL},
      {{"9223372036854775808"}, false, 0},
      {{"00000000000000000001"}, false, 0},  // 20 digits
      {{"-1"}, false, 0},
      {{"1e3"}, false, 0},
      {{""}, false, 0},
  };
  for (auto& c : lens) {
    HeaderList h;
    for (auto& v : c.values) h.add("content-length", v);
    uint64_t got = 99;
    EXPECT_EQ(contentLength(h, got), c.ok) << c.values[0];
    if (c.ok) {
      EXPECT_EQ(got, c.len);
    }
  }
  struct Te {
    std::string value;
    bool ok;
    bool chunked;
  } tes[] = {
      {"chunked", true, true},   {"gzip, CHUNKED", true, true}, {"chunked, gzip", true, false},
      {"chunked, chunked", true, false}, {"gzip,", false, false}, {"chu nked", false, false},
  };
  for (auto& c : tes) {
    HeaderList h;
    h.add("Transfer-Encoding", c.value);
    bool chunked = false;
    EXPECT_EQ(transferEncodingChunked(h, chunked), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(chunked, c.chunked) << c.value;
    }
  }
}

Request req(std::string version, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "POST";
  r.target = "/";
  r.version = std::move(version);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

TEST(H1Message, RequestFraming) {
  struct Case {
    Request r;
    bool ok;
    BodyKind kind;
    uint64_t len;
    bool close;
  } cases[] = {
      {req("HTTP/1.1", {{"Host", "a"}}), true, BodyKind::None, 0, false},
      {req("HTTP/1.1", {}), false, {}, 0, false},
      {req("HTTP/1.1", {{"Host", "a"}, {"host", "b"}}), false, {}, 0, false},
      {req("HTTP/1.0", {}), true, BodyKind::None, 0, true},
      {req("HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}), true, BodyKind::Chunked, 0, false},
      {req("HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}), false, {}, 0,
       false},
      {req("HTTP/1.0", {{"Transfer-Encoding", "chunked"}}), false, {}, 0, false},
      {req("HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}), false, {}, 0, false},
      {req("HTTP/1.1", {{"Host", "a"}, {"Content-Length", "12"}, {"Connection", "close"}}), true,
       BodyKind::ContentLength, 12, true},
      {req("HTTP/1.1", {{"Host", "a"}, {"Content-Length", "0"}}), true, BodyKind::None, 0, false},
      {req("HTTP/1.1", {{"Host", "a"}, {"Content-Length", "1, 2"}}), false, {}, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    BodyFraming f;
    f.length = 77;
    ASSERT_EQ(requestBodyFraming(c.r, f), c.ok) << i;
    if (!c.ok) {
      EXPECT_EQ(f.length, 77u) << i;  // untouched
      continue;
    }
    EXPECT_EQ(f.kind, c.kind) << i;
    EXPECT_EQ(f.length, c.len) << i;
    EXPECT_EQ(f.close, c.close) << i;
    EXPECT_FALSE(f.interim) << i;
  }
}

Response resp(std::string version, int status, std::vector<std::pair<std::string, std::string>> headers) {
  Response r;
  r.version = std::move(version);
  r.status = status;
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

TEST(H1Message, ResponseFraming) {
  struct Case {
    Response r;
    std::string method;
    bool ok;
    BodyKind kind;
    uint64_t len;
    bool close;
    bool interim;
  } cases[] = {
      {resp("HTTP/1.1", 101, {{"Connection", "close"}}), "GET", true, BodyKind::Upgrade, 0, true, false},
      {resp("HTTP/1.1", 103, {{"Connection", "close"}}), "GET", true, BodyKind::None, 0, false, true},
      {resp("HTTP/1.1", 200, {{"Content-Length", "100"}}), "head", true, BodyKind::None, 0, false, false},
      {resp("HTTP/1.1", 204, {{"Content-Length", "100"}}), "GET", true, BodyKind::None, 0, false, false},
      {resp("HTTP/1.1", 304, {}), "GET", true, BodyKind::None, 0, false, false},
      {resp("HTTP/1.1", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}), "GET", true,
       BodyKind::Chunked, 0, true, false},
      {resp("HTTP/1.1", 200, {{"Transfer-Encoding", "chunked"}}), "GET", true, BodyKind::Chunked, 0, false, false},
      {resp("HTTP/1.0", 200, {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}}), "GET", true,
       BodyKind::UntilClose, 0, true, false},
      {resp("HTTP/1.1", 200, {{"Transfer-Encoding", "gzip"}}), "GET", true, BodyKind::UntilClose, 0, true, false},
      {resp("HTTP/1.1", 200, {{"Transfer-Encoding", "gzip,,chunked"}}), "GET", false, {}, 0, false, false},
      {resp("HTTP/1.1", 200, {{"Content-Length", "x"}}), "GET", false, {}, 0, false, false},
      {resp("HTTP/1.1", 200, {{"Content-Length", "0"}}), "GET", true, BodyKind::None, 0, false, false},
      {resp("HTTP/1.1", 200, {{"Content-Length", "9"}}), "GET", true, BodyKind::ContentLength, 9, false, false},
      {resp("HTTP/1.1", 200, {}), "GET", true, BodyKind::UntilClose, 0, true, false},
      {resp("HTTP/1.0", 200, {{"Content-Length", "9"}}), "GET", true, BodyKind::ContentLength, 9, true, false},
      {resp("HTTP/1.0", 200, {{"Content-Length", "9"}, {"Connection", "KEEP-ALIVE"}}), "GET", true,
       BodyKind::ContentLength, 9, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    BodyFraming f;
    f.length = 77;
    ASSERT_EQ(responseBodyFraming(c.r, c.method, f), c.ok) << i;
    if (!c.ok) {
      EXPECT_EQ(f.length, 77u) << i;
      continue;
    }
    EXPECT_EQ(f.kind, c.kind) << i;
    EXPECT_EQ(f.length, c.len) << i;
    EXPECT_EQ(f.close, c.close) << i;
    EXPECT_EQ(f.interim, c.interim) << i;
  }
}

}  // namespace
}  // namespace quor::h1
