#include "transport/http/h1_headers.h"

#include <gtest/gtest.h>

namespace quor::h1 {
namespace {

TEST(H1Headers, LookupIgnoresAsciiCaseAndKeepsOrder) {
  HeaderList h;
  h.add("Accept", "a");
  h.add("X-Tag", "one");
  h.add("x-tag", "two");
  h.add("Connection", "Keep-Alive , Upgrade");
  ASSERT_NE(h.find("X-TAG"), nullptr);
  EXPECT_EQ(*h.find("X-TAG"), "one");
  EXPECT_EQ(h.find("missing"), nullptr);
  EXPECT_EQ(h.count("x-Tag"), 2u);
  EXPECT_EQ(h.joined("X-TAG"), "one, two");
  EXPECT_EQ(h.joined("missing"), "");
  EXPECT_TRUE(h.hasToken("connection", "upgrade"));
  EXPECT_TRUE(h.hasToken("connection", "keep-alive"));
  EXPECT_FALSE(h.hasToken("connection", "close"));
  // Only ASCII letters fold: a byte above 0x7F must match exactly.
  h.add("\xC3\x84x", "umlaut");
  EXPECT_EQ(h.find("\xC3\xA4x"), nullptr);
}

TEST(H1Headers, SetReplacesFirstAndErasesLaterMatches) {
  HeaderList h;
  h.add("A", "1");
  h.add("Cookie", "x");
  h.add("B", "2");
  h.add("COOKIE", "y");
  h.add("C", "3");
  h.set("cookie", "z");
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1].first, "Cookie");  // keeps its name as written
  EXPECT_EQ(h[1].second, "z");
  EXPECT_EQ(h[2].first, "B");
  EXPECT_EQ(h[3].first, "C");
  h.set("New", "v");
  EXPECT_EQ(h[4].first, "New");
  EXPECT_EQ(h.remove("b"), 1u);
  EXPECT_EQ(h.remove("b"), 0u);
  EXPECT_EQ(h[1].first, "Cookie");
  EXPECT_EQ(h[2].first, "C");
}

TEST(H1Headers, TokensAndLists) {
  EXPECT_TRUE(isToken("GET"));
  EXPECT_TRUE(isToken("x-!#$%&'*+.^_`|~09"));
  for (const char* bad : {"", "a b", "a:b", "a\"", "a(", "a,b", "\x80"}) EXPECT_FALSE(isToken(bad)) << bad;
  auto v = splitList(" gzip ,\tchunked,,");
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], "gzip");
  EXPECT_EQ(v[1], "chunked");
  EXPECT_EQ(v[2], "");
  EXPECT_EQ(v[3], "");
  EXPECT_EQ(splitList("").size(), 1u);
}

}  // namespace
}  // namespace quor::h1
