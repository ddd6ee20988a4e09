#include <gtest/gtest.h>

#include "core/config_diagnostics.h"
#include "outbound/groups/proxy_group_builder.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/subnet_outbound.h"
#include "rules/net_condition.h"

namespace quor {
namespace {

ProxyGroupCfg group(std::string type, std::unordered_map<std::string, std::string> params) {
  ProxyGroupCfg g;
  g.name = "G";
  g.type = std::move(type);
  g.members = {"a", "b"};
  g.params = std::move(params);
  return g;
}

// Keys no reader of the group's type took are named in one warning; the
// member-source and subscription keys, read before the group is built, are not.
TEST(ProxyGroupBuilder, SettingsNoReaderTookAreNamedOncePerLine) {
  const std::string tail = " not read by this type, ignored";
  struct Case {
    const char* type;
    std::unordered_map<std::string, std::string> params;
    std::vector<std::string> want;
  } cases[] = {
      {"select", {{"policy-path", "http://127.0.0.1/p"}, {"url", "http://127.0.0.1/"}, {"interval", "60"}},
       {"[Proxy Group] 'G' (type select): settings 'interval', 'policy-path', 'url'" + tail}},
      {"url-test", {{"url", "http://127.0.0.1/"}, {"interval", "60"}, {"tolerance", "10"}, {"strategy", "x"}},
       {"[Proxy Group] 'G' (type url-test): setting 'strategy'" + tail}},
      {"load-balance", {{"strategy", "round-robin"}, {"lazy", "true"}}, {}},
      {"smart", {{"policy-priority", "a:0.5"}, {"tolerance", "5"}},
       {"[Proxy Group] 'G' (type smart): setting 'tolerance'" + tail}},
      {"select", {{"external", "/tmp/none.txt"}, {"filter", "a"}, {"exclude", "b"}, {"update-interval", "60"},
                  {"ua", "x"}, {"include-all-proxies", "true"}, {"include-other-group", "H"}, {"hidden", "true"}},
       {}},
  };
  ProxyGroupBuilder build(nullptr);
  Config config;
  for (const Case& c : cases) {
    GroupSlot slot;
    ConfigDiagnostics diag;
    ASSERT_TRUE(build(config, group(c.type, c.params), slot)) << c.type;
    std::vector<std::string> got;
    for (const auto& e : diag.entries) got.push_back(e.message);
    EXPECT_EQ(got, c.want) << c.type;
  }
}

TEST(ProxyGroupBuilder, ParametersFallBackToTheirDefaultsWithOneWarning) {
  struct Case {
    const char* type;
    const char* key;
    const char* value;
    uint32_t SelectorSettings::*field;
    uint32_t expected;
    const char* warning;  // "" for none
  } cases[] = {
      {"url-test", "interval", "0", &SelectorSettings::intervalMs, 300000, "interval='0' is invalid, using default"},
      {"url-test", "interval", "-5", &SelectorSettings::intervalMs, 300000, "interval='-5' is invalid"},
      {"url-test", "interval", "abc", &SelectorSettings::intervalMs, 300000, "interval='abc' is invalid"},
      {"url-test", "interval", "", &SelectorSettings::intervalMs, 300000, "interval='' is invalid"},
      {"url-test", "interval", "10s", &SelectorSettings::intervalMs, 10000, ""},
      // Past what fits in milliseconds: held at a day instead of wrapping.
      {"url-test", "interval", "4294968", &SelectorSettings::intervalMs, kMaxGroupIntervalMs,
       "interval='4294968' is invalid"},
      {"fallback", "interval", "99999999999", &SelectorSettings::intervalMs, kMaxGroupIntervalMs, "is invalid"},
      {"url-test", "tolerance", "0", &SelectorSettings::toleranceMs, 0, ""},
      {"url-test", "tolerance", "-1", &SelectorSettings::toleranceMs, 50, "tolerance='-1' is invalid, using default"},
      {"fallback", "timeout", "800", &SelectorSettings::timeoutMs, 800, ""},
      {"fallback", "timeout", "0", &SelectorSettings::timeoutMs, 5000, "timeout='0' is invalid, using default"},
      {"load-balance", "max-failed-times", "0", &SelectorSettings::maxFailedTimes, 1,
       "max-failed-times='0' is invalid (must be ≥1), using default"},
      // A select group reads none of the test settings, and says so.
      {"select", "interval", "0", &SelectorSettings::intervalMs, 300000, "setting 'interval' not read by this type"},
      {"select", "timeout", "7", &SelectorSettings::timeoutMs, 5000, "setting 'timeout' not read by this type"},
  };
  ProxyGroupBuilder build(nullptr);
  Config config;
  for (const auto& c : cases) {
    GroupSlot slot;
    ConfigDiagnostics diag;
    ASSERT_TRUE(build(config, group(c.type, {{c.key, c.value}}), slot));
    EXPECT_EQ(slot.selector.*(c.field), c.expected) << c.type << " " << c.key << "=" << c.value;
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(diag.entries.empty()) << c.key << "=" << c.value;
    } else {
      ASSERT_EQ(diag.entries.size(), 1u) << c.key << "=" << c.value;
      EXPECT_NE(diag.entries[0].message.find(c.warning), std::string::npos) << diag.entries[0].message;
      EXPECT_EQ(diag.entries[0].message.rfind("[Proxy Group] 'G' ", 0), 0u);
    }
  }
}

TEST(ProxyGroupBuilder, LazyUrlStrategyTypesAndProfileValues) {
  ProxyGroupBuilder build(nullptr);
  Config config;
  config.general.proxyTestUrl = "http://127.0.0.1:1/t";
  config.general.internetTestUrl = "http://127.0.0.1:1/i";
  config.general.unifiedDelay = false;
  for (auto [value, on] : {std::pair{"true", true}, {"1", false}, {"TRUE", false}}) {
    GroupSlot slot;
    ASSERT_TRUE(build(config, group("url-test", {{"lazy", value}}), slot));
    EXPECT_EQ(slot.selector.lazy, on) << value;
    EXPECT_EQ(slot.selector.testUrl, "http://127.0.0.1:1/t");
    EXPECT_EQ(slot.selector.internetTestUrl, "http://127.0.0.1:1/i");
    EXPECT_FALSE(slot.selector.unifiedDelay);
  }
  {
    GroupSlot slot;
    ConfigDiagnostics diag;
    ASSERT_TRUE(build(config, group("fallback", {{"url", "https://t.test/x"}}), slot));
    EXPECT_EQ(slot.selector.testUrl, "https://t.test/x");
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_NE(diag.entries[0].message.find("url='https://t.test/x' is not http://"), std::string::npos);
  }
  {
    GroupSlot slot;
    ConfigDiagnostics diag;
    ASSERT_TRUE(build(config, group("load-balance", {{"strategy", "random"}}), slot));
    EXPECT_EQ(slot.selector.strategy, LbStrategy::ConsistentHashing);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message,
              "[Proxy Group] 'G' strategy='random' not recognized (supported: consistent-hashing / round-robin); "
              "using default consistent-hashing");
  }
  {
    GroupSlot slot;
    ConfigDiagnostics diag;
    ASSERT_TRUE(build(config, group("load-balance", {{"strategy", "round-robin"}}), slot));
    EXPECT_EQ(slot.selector.strategy, LbStrategy::RoundRobin);
    ASSERT_TRUE(slot.selectorView);
    EXPECT_EQ(slot.outbound.get(), static_cast<Outbound*>(slot.selectorView));
    EXPECT_TRUE(diag.entries.empty());
  }
  for (const char* type : {"Select", "relay"}) {
    GroupSlot slot;
    ConfigDiagnostics diag;
    EXPECT_FALSE(build(config, group(type, {}), slot)) << type;
    EXPECT_FALSE(slot.outbound);
    ASSERT_FALSE(diag.entries.empty());
    EXPECT_NE(diag.entries.back().message.find("is not yet implemented"), std::string::npos);
  }
}

TEST(ProxyGroupBuilder, SubnetBranchesAndSmartValues) {
  NetworkState net;
  ProxyGroupBuilder build(&net);
  Config config;
  ProxyGroupCfg g = group("ssid", {});
  g.defaultPolicy = "C";
  g.conditions = {{"SSID:home*", "A"}, {"SSID: ", "B"}, {"ROUTER:10.0.0.1", "B"}};
  GroupSlot slot;
  ConfigDiagnostics diag;
  ASSERT_TRUE(build(config, g, slot));
  ASSERT_TRUE(slot.subnetView);
  EXPECT_EQ(slot.subnetView->branches().size(), 2u);
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "[Proxy Group] 'G' network condition 'SSID: ' is invalid; this branch is ignored");

  GroupSlot smart;
  config.general.proxyTestUrl = "http://[::1]:8080/t";
  build(config, group("smart", {{"policy-priority", " hk : 2 ;; us:0;:3;jp"}, {"interval", "30"}}), smart);
  ASSERT_EQ(smart.smart.policyPriority.size(), 1u);
  EXPECT_EQ(smart.smart.policyPriority[0].substring, "hk ");
  EXPECT_DOUBLE_EQ(smart.smart.policyPriority[0].factor, 2.0);
  EXPECT_EQ(smart.smart.probeHost, "::1");
  EXPECT_EQ(smart.smart.probePort, 8080);
  EXPECT_EQ(smart.smart.intervalMs, 30000u);
  EXPECT_TRUE(smart.smartView);
}

TEST(ParseTestUrl, HostsPortsAndRefusals) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"http://[2001:db8::1]:8080/x", true, "2001:db8::1", 8080},
      {"https://t.test/generate_204", true, "t.test", 443},
      {"http://t.test", true, "t.test", 80},
      {"http://t.test:0/", false, "", 0},
      {"http:///x", false, "", 0},
      {"t.test/x", false, "", 0},
      {"http://[::1/x", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(parseTestUrl(c.url, host, port), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    }
  }
}

}  // namespace
}  // namespace quor
