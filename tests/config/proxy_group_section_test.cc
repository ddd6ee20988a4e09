#include "config/proxy_group_section.h"

#include <gtest/gtest.h>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::collectWarnings;
using test::parseCollecting;
using Names = std::vector<std::string>;
using Params = std::unordered_map<std::string, std::string>;

TEST(ProxyGroupSection, OrdinaryGroups) {
  auto p = parseCollecting(
      "[Proxy Group]\n"
      "sel = select, a, b, a, , interval=300\n"
      "ut = url-test, a, update-interval=30, url=\"http://127.0.0.1/t\"\n"
      "caps = Subnet, default=a\n"
      "none = select\n"
      "empty =\n");
  ASSERT_EQ(p.config.proxyGroups.size(), 4u);
  const auto& sel = p.config.proxyGroups[0];
  EXPECT_EQ(sel.members, (Names{"a", "b", "a"}));
  EXPECT_EQ(sel.params, (Params{{"interval", "300"}}));
  const auto& ut = p.config.proxyGroups[1];
  EXPECT_EQ(ut.params.at("update-interval"), "30");
  EXPECT_EQ(updateIntervalOf(ut), 60u);
  const auto& caps = p.config.proxyGroups[2];
  EXPECT_EQ(caps.params, (Params{{"default", "a"}}));  // not a condition group: case-sensitive type
  EXPECT_TRUE(caps.defaultPolicy.empty());
  EXPECT_TRUE(p.config.proxyGroups[3].members.empty());
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "config: [Proxy Group] update-interval = 30 s is too frequent, clamped to 60 s "
                            "(possibly using wrong unit: ms or min)"}));
}

TEST(ProxyGroupSection, UpdateIntervalOf) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"0", 0}, {"", 0}, {"1h", 0}, {"59", 60}, {"3600", 3600}, {"99999999999", 4294967295u}};
  for (const auto& [text, want] : cases) {
    ProxyGroupCfg g;
    g.params["update-interval"] = text;
    EXPECT_EQ(updateIntervalOf(g), want) << text;
  }
  EXPECT_EQ(updateIntervalOf(ProxyGroupCfg{}), 0u);
}

TEST(ProxyGroupSection, SubnetConditions) {
  auto p = parseCollecting(
      "[Proxy Group]\n"
      "net = subnet, cellular = p1, \"SSID:home\" = p2, default = d, hidden = true, bare, =p3, c=, SSID:x = p1\n");
  ASSERT_EQ(p.config.proxyGroups.size(), 1u);
  const auto& g = p.config.proxyGroups[0];
  EXPECT_EQ(g.conditions, (std::vector<std::pair<std::string, std::string>>{
                              {"TYPE:CELLULAR", "p1"}, {"SSID:home", "p2"}, {"SSID:x", "p1"}}));
  EXPECT_EQ(g.defaultPolicy, "d");
  EXPECT_EQ(g.params, (Params{{"hidden", "true"}}));
  EXPECT_EQ(g.members, (Names{"d", "p1", "p2"}));
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{
                "config: [Proxy Group] 'net' is a subnet group; 'bare' is not in 'condition = policy' form, ignored",
                "config: [Proxy Group] 'net' entry '=p3' is missing condition or policy, ignored",
                "config: [Proxy Group] 'net' entry 'c=' is missing condition or policy, ignored"}));
}

TEST(ProxyGroupSection, SsidDefaultAlsoReferenced) {
  ProxyGroupCfg g;
  g.name = "w";
  auto w = collectWarnings([&] { parseConditionEntries({"ssid", "a = d", "default = d", "default = e"}, g); });
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(g.defaultPolicy, "e");  // the later default wins
  EXPECT_EQ(g.members, (Names{"e", "d"}));
}

}  // namespace
}  // namespace quor
