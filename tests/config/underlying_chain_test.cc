#include "config/underlying_chain.h"

#include <gtest/gtest.h>

#include "config/group_expansion.h"
#include "config/parse_capture.h"
#include "config/proxy_override.h"

namespace quor {
namespace {

// Proxies and groups of one profile after overrides and expansion, as the
// outbound builder sees them.
Config prepared(const std::string& text) {
  Config c = test::parseCollecting(text).config;
  applyProxyOverrides(c);
  EXPECT_TRUE(expandProxyGroups(c.proxyGroups, c.proxies).errors.empty());
  addGlobalGroup(c.proxyGroups, c.proxies);
  return c;
}

const OutboundCfg& named(const Config& c, const std::string& name) {
  for (const auto& p : c.proxies) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no proxy " + name);
}

TEST(UnderlyingChain, Checks) {
  Config c = prepared(
      "[Proxy]\n"
      "plain = ss, 127.0.0.1, 1\n"
      "emptyFirst = ss, 127.0.0.1, 1, underlying-proxy=, dialer-proxy=plain\n"
      "toDirect = ss, 127.0.0.1, 1, underlying-proxy=DIRECT\n"
      "toLower = ss, 127.0.0.1, 1, underlying-proxy=direct\n"
      "self = ss, 127.0.0.1, 1, underlying-proxy=self\n"
      "A = ss, 127.0.0.1, 1, underlying-proxy=B\n"
      "B = ss, 127.0.0.1, 1, dialer-proxy=A\n"
      "viaGlobal = ss, 127.0.0.1, 1, underlying-proxy=GLOBAL\n"
      "viaGroup = ss, 127.0.0.1, 1, underlying-proxy=G\n"
      "P = ss, 127.0.0.1, 1, underlying-proxy=Q\n"
      "Q = ss, 127.0.0.1, 1, underlying-proxy=R\n"
      "R = ss, 127.0.0.1, 1, underlying-proxy=Q\n"
      "sound = ss, 127.0.0.1, 1, underlying-proxy=H\n"
      "[Proxy Group]\n"
      "G = select, plain, DIRECT, viaGroup\n"
      "H = select, plain, DIRECT\n");
  struct Case {
    const char* proxy;
    std::optional<std::string> message;
    bool fatal;
  };
  const Case cases[] = {
      {"plain", std::nullopt, false},
      {"emptyFirst", std::nullopt, false},  // the present empty key counts
      {"toDirect", "underlying-proxy 指向内置出站 'DIRECT'，已忽略（等于不走前置代理）", false},
      {"toLower", "前置代理 'direct' 不存在", true},
      {"self", "underlying-proxy 指向自己", true},
      {"A", "前置代理成环：A → B → A", true},
      {"viaGlobal", "前置代理成环：viaGlobal → GLOBAL → viaGlobal", true},
      {"viaGroup", "前置代理成环：viaGroup → G → viaGroup", true},
      {"P", std::nullopt, false},  // Q ↔ R is Q's own problem
      {"Q", "前置代理成环：Q → R → Q", true},
      {"sound", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proxy);
    auto issue = checkUnderlying(c, named(c, tc.proxy));
    ASSERT_EQ(issue.has_value(), tc.message.has_value());
    if (!issue) continue;
    EXPECT_EQ(issue->name, tc.proxy);
    EXPECT_EQ(issue->message, *tc.message);
    EXPECT_EQ(issue->fatal, tc.fatal);
  }
}

TEST(UnderlyingChain, ReadsParams) {
  OutboundCfg p;
  EXPECT_EQ(underlyingProxyOf(p), "");
  p.params["dialer-proxy"] = "d";
  EXPECT_EQ(underlyingProxyOf(p), "d");
  p.params["underlying-proxy"] = "";
  EXPECT_EQ(underlyingProxyOf(p), "");
  EXPECT_TRUE(isBuiltinPolicy("DIRECT") && isBuiltinPolicy("REJECT"));
  EXPECT_FALSE(isBuiltinPolicy("direct") || isBuiltinPolicy("GLOBAL"));
}

}  // namespace
}  // namespace quor
