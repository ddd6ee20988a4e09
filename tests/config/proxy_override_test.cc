#include "config/proxy_override.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::parseCollecting;
using Texts = std::vector<std::string>;

Config profile(const std::string& overrides) {
  return parseCollecting(
             "[Proxy]\n"
             "a = ss, 127.0.0.1, 8388, cipher=c, password=old-secret\n"
             "b = ss, 127.0.0.2, 8389, dialer-proxy=a, underlying-proxy=c\n"
             "c = ss, 127.0.0.3, 8390, dialer-proxy=a\n"
             "a = ss, 127.0.0.9, 9\n"
             "[Proxy Override]\n" +
             overrides)
      .config;
}

TEST(ProxyOverride, DialerProxyFold) {
  Config c = profile("");
  OverrideReport r = applyProxyOverrides(c);
  EXPECT_TRUE(r.applied.empty() && r.unmatched.empty());
  EXPECT_EQ(c.proxies[1].params.at("underlying-proxy"), "c");
  EXPECT_FALSE(c.proxies[1].params.contains("dialer-proxy"));
  EXPECT_EQ(c.proxies[2].params.at("underlying-proxy"), "a");
  EXPECT_FALSE(c.proxies[2].params.contains("dialer-proxy"));
}

TEST(ProxyOverride, Entries) {
  struct Case {
    const char* name;
    const char* lines;
    Texts applied;
    Texts unmatched;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"same server: recorded, no text", "a = server=127.0.0.1", {}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].overridden.at("server"), std::optional<std::string>("127.0.0.1"));
       }},
      {"bad ports change nothing", "a = port=0\na = port=65536\na = port=xx", {}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].port, 8388);
         EXPECT_TRUE(c.proxies[0].overridden.empty());
       }},
      {"port change", "a = port=443", {"'a' port 8388 → 443"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].port, 443);
         EXPECT_EQ(c.proxies[0].overridden.at("port"), std::optional<std::string>("8388"));
       }},
      {"new parameter", "a = sni=x.test", {"'a' sni (无) → x.test"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].params.at("sni"), "x.test");
         EXPECT_EQ(c.proxies[0].overridden.at("sni"), std::nullopt);
       }},
      {"two entries keep the first prior value", "a = server=127.0.0.5\na = server=127.0.0.6",
       {"'a' server 127.0.0.1 → 127.0.0.5", "'a' server 127.0.0.5 → 127.0.0.6"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].server, "127.0.0.6");
         EXPECT_EQ(c.proxies[0].overridden.at("server"), std::optional<std::string>("127.0.0.1"));
         EXPECT_EQ(c.proxies[3].server, "127.0.0.9");  // only the first proxy of that name
       }},
      {"dialer-proxy override normalised", "c = dialer-proxy=b", {"'c' underlying-proxy a → b"}, {},
       [](const Config& c) { EXPECT_EQ(c.proxies[2].params.at("underlying-proxy"), "b"); }},
      {"unmatched target", "gone = server=127.0.0.1", {}, {"gone"}, [](const Config&) {}},
      // The texts are logged: secret values never appear in them.
      {"secret values masked", "a = password=new-secret", {"'a' password *** → ***"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.proxies[0].params.at("password"), "new-secret");
         EXPECT_EQ(c.proxies[0].overridden.at("password"), std::optional<std::string>("old-secret"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = profile(tc.lines);
    OverrideReport r = applyProxyOverrides(c);
    EXPECT_EQ(r.applied, tc.applied);
    EXPECT_EQ(r.unmatched, tc.unmatched);
    tc.check(c);
  }
}

TEST(ProxyOverride, NormalizeKey) {
  EXPECT_EQ(normalizeOverrideKey("dialer-proxy"), "underlying-proxy");
  EXPECT_EQ(normalizeOverrideKey("Dialer-proxy"), "Dialer-proxy");
}

}  // namespace
}  // namespace quor
