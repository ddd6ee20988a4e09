// The xhttp text functions, the random source and the session identifier.
#include "transport/xhttp/xhttp_options.h"

#include <gtest/gtest.h>

#include <set>

#include "core/url_util.h"

namespace quor {
namespace {

TEST(XhttpMode, ParsesNamesCaseInsensitivelyAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    XhttpMode mode;
  } cases[] = {
      {"", true, XhttpMode::Auto},          {"auto", true, XhttpMode::Auto},
      {"PACKET-UP", true, XhttpMode::PacketUp}, {"stream-up", true, XhttpMode::StreamUp},
      {"Stream-One", true, XhttpMode::StreamOne}, {"packetup", false, XhttpMode::Auto},
      {" auto", false, XhttpMode::Auto},    {"stream", false, XhttpMode::Auto},
  };
  for (const auto& c : cases) {
    XhttpMode m = XhttpMode::StreamOne;
    bool ok = parseXhttpMode(c.text, m);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m, c.mode) << c.text;
    }
  }
  EXPECT_STREQ(xhttpModeName(XhttpMode::StreamUp), "stream-up");
  EXPECT_STREQ(xhttpModeName(static_cast<XhttpMode>(7)), "?");
}

TEST(XhttpMode, AutoResolvesByRealityAndSplit) {
  struct Case {
    XhttpMode configured;
    bool reality, split;
    XhttpMode want;
  } cases[] = {
      {XhttpMode::Auto, false, false, XhttpMode::PacketUp},
      {XhttpMode::Auto, false, true, XhttpMode::PacketUp},
      {XhttpMode::Auto, true, false, XhttpMode::StreamOne},
      {XhttpMode::Auto, true, true, XhttpMode::StreamUp},
      {XhttpMode::StreamUp, false, false, XhttpMode::StreamUp},
  };
  for (const auto& c : cases) {
    XhttpOptions o;
    o.mode = c.configured;
    o.reality = c.reality;
    o.splitLegs = c.split;
    EXPECT_EQ(effectiveXhttpMode(o), c.want) << c.reality << c.split;
  }
}

TEST(XhttpPath, NormalizesAndSplitsTheQuery) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"", "/", ""},         {"abc", "/abc/", ""},         {"/a?b=1", "/a/", "?b=1"},
      {"/x/", "/x/", ""},    {"?k=v?w", "/", "?k=v?w"},    {"/p/q", "/p/q/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeXhttpPath(c.in), c.path) << c.in;
    EXPECT_EQ(xhttpPathQuery(c.in), c.query) << c.in;
  }
}

TEST(XhttpRange, ParsesNumbersAndPairsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    UintRange want;
  } cases[] = {
      {"5", true, {5, 5}},          {"10-5", true, {5, 10}},     {"0-0", true, {0, 0}},
      {"4294967295", true, {4294967295u, 4294967295u}},          {"1000-100", true, {100, 1000}},
      {"-5", false, {}},            {"5-", false, {}},           {"5--6", false, {}},
      {"+5", false, {}},            {"4294967296", false, {}},   {"00000000001", false, {}},
      {"", false, {}},              {" 5", false, {}},           {"1-2-3", false, {}},
  };
  for (const auto& c : cases) {
    UintRange r{77, 88};
    EXPECT_EQ(parseUintRange(c.text, r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r, c.want) << c.text;
    } else {
      EXPECT_EQ(r, (UintRange{77, 88})) << c.text << " changed the output";
    }
  }
}

TEST(XhttpRandom, DrawsStayInRangeAndFixedRangesDrawNothing) {
  uint64_t s = seedXhttpRng();
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = randomBetween(s, 16, 32);
    ASSERT_GE(v, 16u);
    ASSERT_LE(v, 32u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 17u);  // every value of the range comes up
  const uint64_t before = s;
  EXPECT_EQ(pickFromRange(s, {0, 0}), 0u);
  EXPECT_EQ(pickFromRange(s, {30, 30}), 30u);
  EXPECT_EQ(randomBetween(s, 9, 3), 9u);
  EXPECT_EQ(s, before);
  EXPECT_EQ(xhttpPadding(s, {0, 0}), "");
  EXPECT_EQ(xhttpPadding(s, {4, 4}), "XXXX");
  EXPECT_EQ(mixXhttpSeed(0x1234, 0x1234), 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(mixXhttpSeed(1, 2), 3u);
  // xorshift64* from state 1: a known first output.
  uint64_t one = 1;
  EXPECT_EQ(xhttpRngNext(one), 0x47E4CE4B896CDD1Dull);
}

TEST(XhttpSessionId, IsAVersion4UuidTextAndUnpredictable) {
  const uint8_t zeros[16] = {};
  EXPECT_EQ(formatSessionId(zeros), "00000000-0000-4000-8000-000000000000");
  uint8_t ff[16];
  for (auto& b : ff) b = 0xFF;
  EXPECT_EQ(formatSessionId(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = makeSessionId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(XhttpOptions, DefaultsAndUserAgent) {
  XhttpOptions o;
  EXPECT_EQ(o.path, "/");
  EXPECT_EQ(o.padding, (UintRange{100, 1000}));
  EXPECT_EQ(o.maxEachPost, (UintRange{1000000, 1000000}));
  EXPECT_EQ(o.minPostIntervalMs, (UintRange{30, 30}));
  EXPECT_FALSE(o.anyMuxSet());
  EXPECT_EQ(o.userAgent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/155.0.0.0 "
            "Safari/537.36");
  o.muxReusableSecs = {0, 5};
  EXPECT_TRUE(o.anyMuxSet());
}

TEST(RedactHost, KeepsTheLastTwoLabelsAndAddresses) {
  EXPECT_EQ(redactHost("secret-token.cdn.example.com"), "***.example.com");
  EXPECT_EQ(redactHost("example.com"), "example.com");
  EXPECT_EQ(redactHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(redactHost("[::1]"), "[::1]");
  EXPECT_EQ(redactHost(""), "");
}

}  // namespace
}  // namespace quor
