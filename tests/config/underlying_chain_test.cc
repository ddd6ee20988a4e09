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

OutboundCfg chained(std::string name, std::string target) {
  OutboundCfg p;
  p.name = std::move(name);
  p.type = "ss";
  if (!target.empty()) p.params["underlying-proxy"] = std::move(target);
  return p;
}

// Chains as deep as input can make them: each check stays a look-up, the
// depth is bounded, and no recursion runs out of stack.
TEST(UnderlyingChain, DeepChains) {
  constexpr size_t kDepth = 100000;
  Config c;
  // Deepest first: p0 is chained through p1, ..., the last one through nothing.
  for (size_t i = 0; i < kDepth; ++i)
    c.proxies.push_back(chained("p" + std::to_string(i), i + 1 < kDepth ? "p" + std::to_string(i + 1) : ""));
  UnderlyingChainScope scope(c);
  size_t refused = 0;
  for (const OutboundCfg& p : c.proxies) {
    auto issue = checkUnderlying(c, p);
    if (!issue) continue;
    ++refused;
    EXPECT_TRUE(issue->fatal);
    EXPECT_NE(issue->message.find("前置代理链过长"), std::string::npos) << issue->message;
  }
  // The last kMaxUnderlyingHops + 1 proxies have at most that many beneath.
  EXPECT_EQ(refused, kDepth - kMaxUnderlyingHops - 1);
  const std::string& atLimit = c.proxies[kDepth - 1 - kMaxUnderlyingHops].name;
  EXPECT_FALSE(checkUnderlying(c, c.proxies[kDepth - 1 - kMaxUnderlyingHops])) << atLimit;
  EXPECT_TRUE(checkUnderlying(c, c.proxies[kDepth - 2 - kMaxUnderlyingHops]));
}

TEST(UnderlyingChain, LongCycles) {
  struct Case {
    size_t length;
    bool viaGroup;  // the ring closes through a group that lists its head
  };
  for (const Case& tc : {Case{2, false}, Case{3, true}, Case{100000, false}, Case{100000, true}}) {
    SCOPED_TRACE(tc.length);
    Config c;
    for (size_t i = 0; i < tc.length; ++i) {
      std::string next = i + 1 < tc.length ? "r" + std::to_string(i + 1) : tc.viaGroup ? "G" : "r0";
      c.proxies.push_back(chained("r" + std::to_string(i), next));
    }
    ProxyGroupCfg g;
    g.name = "G";
    g.type = "select";
    g.members = {"DIRECT", "r0"};
    c.proxyGroups.push_back(g);
    UnderlyingChainScope scope(c);
    for (const OutboundCfg& p : c.proxies) {
      auto issue = checkUnderlying(c, p);
      ASSERT_TRUE(issue);
      EXPECT_TRUE(issue->fatal);
      const std::string head = "前置代理成环：" + p.name + " → ";
      ASSERT_EQ(issue->message.rfind(head, 0), 0u) << issue->message;
      EXPECT_TRUE(issue->message.ends_with(" → " + p.name)) << issue->message;
      EXPECT_LT(issue->message.size(), 1024u);  // elided, never the whole ring
    }
    if (tc.length == 3) {
      EXPECT_EQ(checkUnderlying(c, c.proxies[1])->message, "前置代理成环：r1 → r2 → G → r0 → r1");
    }
  }
}

// Without a scope each call works the configuration out alone; the answers
// are the same.
TEST(UnderlyingChain, ScopeGivesSameAnswers) {
  Config c;
  c.proxies.push_back(chained("a", "b"));
  c.proxies.push_back(chained("b", "c"));
  c.proxies.push_back(chained("c", "a"));
  c.proxies.push_back(chained("d", "a"));
  c.proxies.push_back(chained("a", "d"));  // a second "a": its chain comes back to the name
  std::vector<std::optional<ChainIssue>> alone;
  for (const OutboundCfg& p : c.proxies) alone.push_back(checkUnderlying(c, p));
  UnderlyingChainScope scope(c);
  for (size_t i = 0; i < c.proxies.size(); ++i) {
    auto scoped = checkUnderlying(c, c.proxies[i]);
    ASSERT_EQ(scoped.has_value(), alone[i].has_value()) << i;
    if (scoped) {
      EXPECT_EQ(scoped->message, alone[i]->message);
    }
  }
  EXPECT_EQ(alone[0]->message, "前置代理成环：a → b → c → a");
  EXPECT_FALSE(alone[3]);  // d reaches the cycle, is not on it
  ASSERT_TRUE(alone[4]);
  EXPECT_EQ(alone[4]->message, "前置代理成环：a → d → … → a");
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
