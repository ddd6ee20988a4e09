#include "mitm/rules.h"

#include <gtest/gtest.h>

namespace quor::mitm {
namespace {

TEST(MitmRules, HostnameListFillsInclusionsExclusionsAndPorts) {
  Rules r;
  auto bad = r.setHostnames("a.example, -b.a.example, *.a.example:8443,, %APPEND% Example.COM");
  EXPECT_TRUE(bad.empty());
  ASSERT_EQ(r.includes.size(), 3u);
  EXPECT_EQ(r.includes[0].pattern, "a.example");
  EXPECT_EQ(r.includes[0].port, 443);
  EXPECT_EQ(r.includes[1].pattern, "*.a.example");
  EXPECT_EQ(r.includes[1].port, 8443);
  EXPECT_EQ(r.includes[2].pattern, "example.com");
  ASSERT_EQ(r.excludes.size(), 1u);
  EXPECT_EQ(r.excludes[0].pattern, "b.a.example");
  EXPECT_EQ(r.ports, (std::vector<uint16_t>{443, 8443}));
  EXPECT_TRUE(r.hasPort(8443));
  EXPECT_FALSE(r.hasPort(80));
}

TEST(MitmRules, InvalidHostnameEntriesAreReturnedAsWritten) {
  Rules r;
  auto bad = r.setHostnames("h:0, h:65536, h:123456, h:44a, h:, :443, -, ::1, %INSERT% -x:0, ok.example:65535");
  EXPECT_EQ(bad, (std::vector<std::string>{"h:0", "h:65536", "h:123456", "h:44a", "h:", ":443", "", "::1", "x:0"}));
  ASSERT_EQ(r.includes.size(), 1u);
  EXPECT_EQ(r.includes[0].port, 65535);
}

TEST(MitmRules, HostSelectionHonoursExclusionsPerPort) {
  Rules r;
  r.setHostnames("-*.bank.example, *.bank.example:8443, *.a.example, Upper.Example");
  struct Case {
    const char* host;
    uint16_t port;
    bool selected;
  } cases[] = {
      {"x.bank.example", 443, false}, {"x.bank.example", 8443, true}, {"a.example", 443, false},
      {"w.a.example", 443, true},     {"W.A.EXAMPLE", 443, true},     {"w.a.example", 8443, false},
      {"upper.example", 443, true},   {"", 443, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.matchesHost(c.host, c.port), c.selected) << c.host << ":" << c.port;

  Rules all;
  all.setHostnames("*");
  EXPECT_TRUE(all.matchesHost("anything.test", 443));
  EXPECT_FALSE(all.matchesHost("anything.test", 80));
}

TEST(MitmRules, TokenizerQuotesAndEscapes) {
  EXPECT_EQ(tokenizeRuleLine(R"(a "b c" "" d)", false), (std::vector<std::string>{"a", "b c", "", "d"}));
  EXPECT_EQ(tokenizeRuleLine(R"("x\"y")", true), (std::vector<std::string>{"x\"y"}));
  EXPECT_EQ(tokenizeRuleLine(R"("x\"y")", false), (std::vector<std::string>{"x\\", "y\""}));
  EXPECT_EQ(tokenizeRuleLine(R"("ab"cd "open end)", false), (std::vector<std::string>{"ab", "cd", "open end"}));
  EXPECT_TRUE(tokenizeRuleLine(" \t ", false).empty());
}

TEST(MitmUrlRewrite, TypesBuildTheirReplies) {
  UrlRewriter u;
  std::string err;
  ASSERT_TRUE(u.add("^https://r404\\. _ reject", err)) << err;
  ASSERT_TRUE(u.add("^https://r200\\. _ reject-200", err));
  ASSERT_TRUE(u.add("^https://img\\. _ REJECT-IMG", err));
  ASSERT_TRUE(u.add("^https://dict\\. _ reject-dict", err));
  ASSERT_TRUE(u.add("^https://arr\\. _ reject-array", err));
  ASSERT_TRUE(u.add("^https://old\\.example/(.*) https://new.example/$1 302", err));
  ASSERT_TRUE(u.add("old2\\.example https://x.example 307", err));

  auto r = u.apply("https://r404.test/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0], (h1::HeaderList::Pair{"Cache-Control", "no-store"}));
  EXPECT_EQ(r->note, "URL Rewrite reject (^https://r404\\.)");

  r = u.apply("https://img.test/p.gif");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 43u);
  EXPECT_EQ(r->body.substr(0, 6), "GIF89a");
  EXPECT_EQ(static_cast<unsigned char>(r->body.back()), 0x3b);
  EXPECT_EQ(*r->headers.find("Content-Type"), "image/gif");
  EXPECT_EQ(r->note, "URL Rewrite reject-img (^https://img\\.)");

  EXPECT_EQ(u.apply("https://dict.test/")->body, "{}");
  EXPECT_EQ(u.apply("https://arr.test/")->body, "[]");
  EXPECT_EQ(u.apply("https://r200.test/")->status, 200);

  r = u.apply("https://old.example/p/q?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(*r->headers.find("Location"), "https://new.example/p/q?x=1");
  EXPECT_EQ(r->headers[1].first, "Cache-Control");

  // Only the matched host text is replaced; scheme and path stay around it.
  r = u.apply("https://old2.example/path");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(*r->headers.find("Location"), "https://https://x.example/path");

  EXPECT_FALSE(u.apply("https://other.test/"));
}

TEST(MitmUrlRewrite, FirstMatchWinsAndBadRedirectsArePassedOver) {
  UrlRewriter u;
  std::string err;
  ASSERT_TRUE(u.add("a\\.test(.*) \"x$1\" 302", err));
  ASSERT_TRUE(u.add("a\\.test _ reject", err));
  ASSERT_TRUE(u.add("a\\.test _ reject-dict", err));
  EXPECT_EQ(u.apply("https://a.test/")->status, 302);
  // A target that would carry a line feed is skipped for the next entry.
  EXPECT_EQ(u.apply("https://a.test/\n")->status, 404);
}

TEST(MitmUrlRewrite, RefusedLines) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"a b", "expected '<regex> <replacement> <type>'"},
      {"a b Block", "unsupported type 'Block' (supported: reject, reject-200, reject-img, reject-dict, reject-array, 302, 307)"},
      {"( b bad", "unsupported type 'bad' (supported: reject, reject-200, reject-img, reject-dict, reject-array, 302, 307)"},
      {"( b reject", "invalid regex"},
      {"a \"x\ry\" 302", "redirect target contains control characters"},
  };
  for (const auto& c : cases) {
    UrlRewriter u;
    std::string err;
    EXPECT_FALSE(u.add(c.line, err)) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
    EXPECT_TRUE(u.empty());
  }
}

TEST(MitmHeaderRewrite, ActionsAndDirections) {
  HeaderRewriter h;
  std::string err;
  ASSERT_TRUE(h.add("example header-add X-A a b", err)) << err;
  ASSERT_TRUE(h.add("http-response example header-del Set-Cookie extra tokens", err));
  ASSERT_TRUE(h.add("example header-replace Accept text/html", err));
  EXPECT_EQ(h.responseCount(), 1u);

  h1::HeaderList req;
  req.add("Accept", "*/*");
  req.add("X", "1");
  req.add("accept", "second");
  EXPECT_EQ(h.apply("https://example/", req, HeaderRewriter::Dir::Request), 2u);
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0], (h1::HeaderList::Pair{"Accept", "text/html"}));
  EXPECT_EQ(req[2], (h1::HeaderList::Pair{"X-A", "a b"}));

  h1::HeaderList noAccept;
  EXPECT_EQ(h.apply("https://example/", noAccept, HeaderRewriter::Dir::Request), 1u);  // only the add
  EXPECT_EQ(noAccept.count("Accept"), 0u);

  h1::HeaderList resp;
  resp.add("Set-Cookie", "a=1");
  resp.add("set-cookie", "b=2");
  EXPECT_EQ(h.apply("https://example/", resp, HeaderRewriter::Dir::Response), 1u);
  EXPECT_TRUE(resp.empty());
  EXPECT_EQ(h.apply("https://example/", resp, HeaderRewriter::Dir::Response), 1u);  // counted with none left
  EXPECT_EQ(h.apply("https://other/", resp, HeaderRewriter::Dir::Response), 0u);
}

TEST(MitmHeaderRewrite, RefusedLines) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"a header-add", "expected '[http-request|http-response] <regex> header-add|header-del|header-replace <name> [value]'"},
      {"HTTP-RESPONSE a header-del X", "unsupported action 'a' (supported: header-add, header-del, header-replace)"},
      {"a header-add Content-Length 5", "rewriting 'Content-Length' is not allowed"},
      {"a header-del Host", "rewriting 'Host' is not allowed"},
      {"a header-add X:y 1", "invalid header name"},
      {"a header-add X", "missing header value"},
      {"( header-add X 1", "invalid regex"},
  };
  for (const auto& c : cases) {
    HeaderRewriter h;
    std::string err;
    EXPECT_FALSE(h.add(c.line, err)) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
    EXPECT_TRUE(h.empty());
  }
}

TEST(MitmMapLocal, RepliesFromDataTypes) {
  LocalMapper m;
  std::string err;
  ASSERT_TRUE(m.add("^https://t\\. data-type=text data=\"hello there\"", err)) << err;
  ASSERT_TRUE(m.add("^https://b\\. DATA-TYPE=Base64 data=aGk= status-code=404 header=\"A: 1|B:2\"", err)) << err;
  ASSERT_TRUE(m.add("^https://g\\. data-type=tiny-gif header=Content-Type:x/y", err)) << err;
  // Leading zeros are part of the number; the last status-code holds.
  ASSERT_TRUE(m.add("^https://z\\. data-type=text status-code=404 status-code=00200", err)) << err;
  ASSERT_TRUE(m.add("^https://y\\. data-type=text status-code=000000000000000999", err)) << err;

  auto r = m.find("https://t.test/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello there");
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(r->note, "Map Local text (^https://t\\.)");

  r = m.find("https://b.test/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "hi");
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0], (h1::HeaderList::Pair{"A", "1"}));
  EXPECT_EQ(r->headers[1], (h1::HeaderList::Pair{"B", "2"}));
  EXPECT_EQ(r->note, "Map Local base64 (^https://b\\.)");

  r = m.find("https://g.test/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 43u);
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].second, "image/gif");
  EXPECT_EQ(r->headers[1].second, "x/y");
  EXPECT_EQ(m.find("https://z.test/")->status, 200);
  EXPECT_EQ(m.find("https://y.test/")->status, 999);
  EXPECT_FALSE(m.find("https://none/"));
}

TEST(MitmMapLocal, RefusedLines) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"   ", "expected '<regex> [data-type=…] [data=…] [status-code=…] [header=…]'"},
      {"a data-type=text status-code=199", "status-code out of range (200–999)"},
      {"a data-type=text status-code=1000", "status-code out of range (200–999)"},
      {"a data-type=text status-code=99999999999999999999", "status-code out of range (200–999)"},
      {"a data-type=text status-code=00199", "status-code out of range (200–999)"},
      {"a data-type=text status-code=2O0", "invalid status-code '2O0'"},
      {"a data-type=text status-code=", "invalid status-code ''"},
      {"a data-type=text header=A", "header entry 'A' is not 'name:value'"},
      {"a data-type=text header=A:1|", "header entry '' is not 'name:value'"},
      {"a data-type=text header=\"A B:1\"", "invalid header 'A B'"},
      {"a data=x", "data-type is required (supported: text, base64, tiny-gif)"},
      {"a data-type=JSON", "unsupported data-type 'json' (supported: text, base64, tiny-gif)"},
      {"a data-type=text data=\"open", "unterminated quote in 'data'"},
      {"a data-type=text stray", "expected 'key=value', got stray token 'stray'"},
      {"a Colour=red", "unknown parameter 'Colour'"},
      {"a data-type=base64 data=@@@", "data is not valid base64"},
      {"( data-type=text", "invalid regex"},
  };
  for (const auto& c : cases) {
    LocalMapper m;
    std::string err;
    EXPECT_FALSE(m.add(c.line, err)) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
    EXPECT_TRUE(m.empty());
  }
  // The expression cannot hold white space; a leading quote is part of it.
  LocalMapper m;
  std::string err;
  ASSERT_TRUE(m.add("\"q data-type=text data=x", err)) << err;
  EXPECT_TRUE(m.find("a\"q"));
}

TEST(MitmBodyRewrite, SelectionAndSteps) {
  BodyRewriter b;
  std::string err;
  ASSERT_TRUE(b.add("http-request ^https://a/ foo bar", err)) << err;
  ASSERT_TRUE(b.add("http-response ^https://a/ nothing-here x ^line LINE \"\\\"\" 'Q'", err)) << err;
  EXPECT_EQ(b.requestCount(), 1u);
  EXPECT_EQ(b.responseCount(), 1u);
  EXPECT_EQ(b.select("https://a/x", HeaderRewriter::Dir::Request), (std::vector<size_t>{0}));
  EXPECT_EQ(b.select("https://a/x", HeaderRewriter::Dir::Response), (std::vector<size_t>{1}));
  EXPECT_TRUE(b.select("https://b/x", HeaderRewriter::Dir::Response).empty());

  std::string body = "line one\nline \"two\"\nLine three";
  auto n = b.apply({1, 7}, body, BodyRewriter::kOutputLimit, err);
  ASSERT_TRUE(n) << err;
  // The first step matched nothing; "^" matches at every line start, case-sensitively.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(body, "LINE one\nLINE 'Q'two'Q'\nLine three");

  std::string dot = "a\nb";
  BodyRewriter d;
  ASSERT_TRUE(d.add("http-response . a.b X (?i)B y", err));
  ASSERT_EQ(*d.apply({0}, dot, 100, err), 1u);
  EXPECT_EQ(dot, "a\ny");
}

TEST(MitmBodyRewrite, FailuresLeaveTheBodyUnchanged) {
  std::string err;
  BodyRewriter b;
  ASSERT_TRUE(b.add("http-response . a bb", err));
  std::string bad = "a\xff";
  EXPECT_FALSE(b.apply({0}, bad, 100, err));
  EXPECT_EQ(err, "body is not valid UTF-8");
  EXPECT_EQ(bad, "a\xff");

  std::string body(50, 'a');
  EXPECT_FALSE(b.apply({0}, body, 99, err));
  EXPECT_EQ(err, "rewritten body too large");
  EXPECT_EQ(body, std::string(50, 'a'));
  ASSERT_TRUE(b.apply({0}, body, 100, err));  // exactly at the limit
  EXPECT_EQ(body, std::string(100, 'b'));

  // Catastrophic backtracking ends at the match limit, not in a hang.
  BodyRewriter slow;
  ASSERT_TRUE(slow.add("http-response . \"(a+)+$\" x", err));
  std::string s = std::string(40, 'a') + "!";
  EXPECT_FALSE(slow.apply({0}, s, 1000, err));
  EXPECT_EQ(err, "regex match limit exceeded");
}

TEST(MitmBodyRewrite, RefusedLines) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "expected 'http-request|http-response <url-regex> <regex> <replacement> [...]'"},
      {"http-request-jq anything", "jq body rewrite is not supported yet"},
      {"HTTP-REQUEST a b c", "expected 'http-request|http-response <url-regex> <regex> <replacement> [...]'"},
      {"http-request a b", "expected <regex> <replacement> pairs after the URL regex"},
      {"http-request a b c d", "expected <regex> <replacement> pairs after the URL regex"},
      {"http-request ( b c", "invalid URL regex"},
      {"http-request a \"\" c", "empty body regex"},
      {"http-request a (x c", "invalid body regex '(x' at offset 2: missing closing parenthesis"},
  };
  for (const auto& c : cases) {
    BodyRewriter b;
    std::string err;
    EXPECT_FALSE(b.add(c.line, err)) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
}  // namespace quor::mitm
