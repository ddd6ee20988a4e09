#include "core/url_util.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(UrlAuthority, BoundsTable) {
  struct Case {
    const char* url;
    bool ok;
    size_t start, end;
  } cases[] = {
      {"https://host/p", true, 8, 12},
      {"https://host?q", true, 8, 12},
      {"https://host#f", true, 8, 12},
      {"https://host", true, 8, 12},
      {"https://", true, 8, 8},
      {"host/path", false, 0, 0},
      {"a:", false, 0, 0},
  };
  for (const auto& c : cases) {
    size_t s = 99, e = 99;
    ASSERT_EQ(findUrlAuthority(c.url, s, e), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(s, c.start) << c.url;
    EXPECT_EQ(e, c.end) << c.url;
  }
}

TEST(Userinfo, StripHostAndReplace) {
  struct Case {
    const char* url;
    const char* stripped;
    const char* userinfo;
    const char* host;
  } cases[] = {
      {"https://u:p@Host.Example:8443/x", "https://Host.Example:8443/x", "u:p", "host.example"},
      {"https://a@b@host/", "https://host/", "a@b", "host"},
      {"https://host/path@x?y@z", "https://host/path@x?y@z", "", "host"},
      {"http://[2001:DB8::1]:8080/", "http://[2001:DB8::1]:8080/", "", "2001:db8::1"},
      {"http://user@[::1/", "http://[::1/", "user", "::1"},
      {"no-scheme@host", "no-scheme@host", "", ""},
  };
  for (const auto& c : cases) {
    std::string ui = "junk";
    EXPECT_EQ(stripUserinfo(c.url, &ui), c.stripped) << c.url;
    EXPECT_EQ(ui, c.userinfo) << c.url;
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
  EXPECT_EQ(withUserinfo("https://old:pw@h/sub", "a b", "p@ss:/"), "https://a%20b:p%40ss%3A%2F@h/sub");
  EXPECT_EQ(withUserinfo("https://h", "u", ""), "https://u:@h");
  EXPECT_EQ(withUserinfo("not a url", "u", "p"), "not a url");
  EXPECT_EQ(userinfoPercentEncode("aZ09-._~\xc3\xa9+"), "aZ09-._~%C3%A9%2B");
}

TEST(Userinfo, PercentDecodeAndBasicAuth) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a%20b", "a b"}, {"%3a%3A", "::"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"a+b", "a+b"}, {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(userinfoPercentDecode(c.in), c.want) << c.in;
  EXPECT_EQ(basicAuthValue("user:pa%20ss"), "Basic dXNlcjpwYSBzcw==");  // "user:pa ss"
  EXPECT_EQ(basicAuthValue("us%3Aer:pw"), "Basic dXM6ZXI6cHc=");       // "us:er:pw"
}

TEST(Userinfo, PercentEncodeKeepsUnreservedOnly) {
  std::string out = "x";
  appendPercentEncoded(out, "aZ09-._~:/ %\xff");
  EXPECT_EQ(out, "xaZ09-._~%3A%2F%20%25%FF");
  EXPECT_EQ(basicAuthFromCredentials("", ""), "Basic Og==");  // a lone ':'
  EXPECT_EQ(basicAuthFromCredentials("u%3A", "p"), "Basic dSUzQTpw");  // taken as written
}

TEST(RedactUrl, HidesUserinfoAndQueryValues) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/sub", "https://***@host/sub"},
      {"https://TOKEN123@host/sub", "https://***@host/sub"},  // a user name alone can be the token
      {"https://@host/", "https://host/"},
      {"https://host/sub", "https://host/sub"},
      {"https://host/s?token=abc&flag=1#frag", "https://host/s?token=***&flag=***#frag"},
      {"https://host?abc123", "https://host?***"},
      {"https://host/p?a=&&b=2", "https://host/p?a=***&&b=***"},
      {"https://host/p#x?token=1", "https://host/p#x?token=1"},
      {"https://u:p@host/p?k=v", "https://***@host/p?k=***"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.want) << c.url;
}

TEST(RedactPath, HidesPathAndQueryValues) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"", ""},
      {"/s3cret/ws", "/***"},
      {"ray", "/***"},
      {"/?ed=2048&key", "/?ed=***&***"},
      {"/p?token=abc", "/***?token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quor
