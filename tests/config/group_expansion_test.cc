#include "config/group_expansion.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using Names = std::vector<std::string>;

OutboundCfg proxy(const std::string& name, const std::string& provider = "") {
  OutboundCfg p;
  p.name = name;
  p.type = "ss";
  p.provider = provider;
  return p;
}

ProxyGroupCfg group(const std::string& name, Names members,
                    std::unordered_map<std::string, std::string> params = {}) {
  ProxyGroupCfg g;
  g.name = name;
  g.type = "select";
  g.members = std::move(members);
  g.params = std::move(params);
  return g;
}

const std::string kPrefix = "[Proxy Group] ";

TEST(GroupExpansion, Sources) {
  const std::vector<OutboundCfg> proxies = {proxy("own"), proxy("X", "sub"), proxy("Y", "sub"), proxy("Z", "other")};
  struct Case {
    const char* name;
    std::vector<ProxyGroupCfg> groups;
    std::vector<Names> want;
    Names warnings;
  };
  const Case cases[] = {
      {"external then explicit, deduplicated",
       {group("G", {"Y", "DIRECT"}, {{"external", "sub"}})}, {{"X", "Y", "DIRECT"}}, {}},
      {"filter keeps matches only", {group("G", {"Y", "DIRECT"}, {{"external", "sub"}, {"filter", "^Y"}})},
       {{"Y", "DIRECT"}}, {}},
      {"exclude empties the sources; explicit members stay",
       {group("G", {"Y", "DIRECT"}, {{"external", "sub"}, {"exclude", "[XY]"}})}, {{"Y", "DIRECT"}},
       {kPrefix + "'G' 的 filter/exclude 把全部 2 个来源成员筛空了"}},
      {"filter is a search and case-sensitive", {group("G", {}, {{"include-all-proxies", "true"}, {"filter", "w"}})},
       {{"own"}}, {}},
      {"empty external selects the profile's own proxies", {group("G", {}, {{"external", ""}})}, {{"own"}}, {}},
      {"external without matches", {group("G", {"DIRECT"}, {{"external", "nosuch"}})}, {{"DIRECT"}},
       {kPrefix + "'G' 的 external 源没有产出任何**受支持**的节点（拉取失败，或订阅里全是尚未实现的协议）"}},
      {"include-all-proxies in capitals adds nothing, and silences the no-source warning",
       {group("G", {"DIRECT"}, {{"include-all-proxies", "TRUE"}, {"filter", "X"}})}, {{"DIRECT"}}, {}},
      {"filter without a source", {group("G", {"X"}, {{"filter", "Y"}})}, {{"X"}},
       {kPrefix + "'G' 写了 filter/exclude 却没有任何成员来源（external / include-other-group / include-all-proxies），"
                  "它们对显式列出的成员无作用，已忽略"}},
      {"include-other-group expands first and reports missing names",
       {group("G", {"REJECT"}, {{"include-other-group", " B , nosuch,C"}}), group("B", {"X"}, {{"external", "other"}}),
        group("C", {"own"})},
       {{"Z", "X", "own", "REJECT"}, {"Z", "X"}, {"own"}},
       {kPrefix + "'G' 的 include-other-group 引用了不存在的组 'nosuch'"}},
      {"bad filter keeps candidates",
       {group("G", {}, {{"external", "sub"}, {"filter", "(["}})}, {{"X", "Y"}}, {}},  // warning checked below
      {"groups sharing a name share one list", {group("D", {"X"}), group("D", {"Y"})}, {{"X"}, {"X"}}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto groups = tc.groups;
    GroupExpandReport r = expandProxyGroups(groups, proxies);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(groups.size(), tc.want.size());
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].members, tc.want[i]) << i;
    if (std::string(tc.name) == "bad filter keeps candidates") {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_TRUE(r.warnings[0].starts_with(kPrefix + "'G' 的 filter 正则非法: ")) << r.warnings[0];
      EXPECT_GT(r.warnings[0].size(), (kPrefix + "'G' 的 filter 正则非法: ").size());
      EXPECT_EQ(r.warnings[0].find("regex '"), std::string::npos) << r.warnings[0];  // description only
    } else {
      EXPECT_EQ(r.warnings, tc.warnings);
    }
  }
}

// A filter with catastrophic backtracking ends as "no match" instead of
// stalling start-up.
TEST(GroupExpansion, PathologicalFilterTerminates) {
  std::vector<OutboundCfg> proxies = {proxy(std::string(40, 'a') + "b"), proxy("aa")};
  std::vector<ProxyGroupCfg> groups = {group("G", {}, {{"include-all-proxies", "1"}, {"filter", "^(a|aa)*$"}})};
  GroupExpandReport r = expandProxyGroups(groups, proxies);
  EXPECT_EQ(groups[0].members, Names{"aa"});
  EXPECT_TRUE(r.warnings.empty());
}

TEST(GroupExpansion, CyclesAreRefusedUnchanged) {
  struct Case {
    std::vector<ProxyGroupCfg> groups;
    Names acceptable;  // any complete cycle may be named
  };
  const Case cases[] = {
      {{group("A", {"A"})}, {"A → A"}},
      {{group("A", {}, {{"include-other-group", "B"}}), group("B", {"A", "DIRECT"})}, {"A → B → A", "B → A → B"}},
      {{group("A", {"B"}), group("B", {"C"}), group("C", {"A"})}, {"A → B → C → A", "B → C → A → B", "C → A → B → C"}},
      {{group("top", {"A"}), group("A", {"B"}), group("B", {"A"})}, {"A → B → A", "B → A → B"}},
  };
  for (const auto& tc : cases) {
    auto groups = tc.groups;
    GroupExpandReport r = expandProxyGroups(groups, {proxy("p")});
    ASSERT_EQ(r.errors.size(), 1u);
    bool named = false;
    for (const auto& cycle : tc.acceptable) named = named || r.errors[0] == "[Proxy Group] 存在引用环: " + cycle + " —— 请打断它";
    EXPECT_TRUE(named) << r.errors[0];
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].members, tc.groups[i].members);
  }
  GroupGraph acyclic = {{"A", {"B", "C"}}, {"B", {"C"}}, {"C", {}}};
  EXPECT_EQ(findGroupCycle(acyclic), "");
}

TEST(GroupExpansion, SplitGroupNamesAndGraph) {
  EXPECT_EQ(splitGroupNames(" a ,\t,b\t,\"c\""), (Names{"a", "b", "\"c\""}));
  EXPECT_TRUE(splitGroupNames("").empty());
  auto graph = buildGroupGraph({group("A", {"p", "B", "DIRECT"}, {{"include-other-group", "C, nosuch"}}),
                                group("B", {}), group("C", {})});
  EXPECT_EQ(graph.at("A"), (Names{"B", "C"}));
  EXPECT_TRUE(graph.at("B").empty());
}

TEST(GlobalGroup, MembersAndSuppression) {
  std::vector<OutboundCfg> proxies = {proxy("p1"), proxy("p2"), proxy("")};
  std::vector<ProxyGroupCfg> groups = {group("uses", {"GLOBAL", "p1"}), group("outer", {"uses"}),
                                       group("plain", {"p2"}), group("viaOther", {}, {{"include-other-group", "GLOBAL"}})};
  addGlobalGroup(groups, proxies);
  ASSERT_EQ(groups.size(), 5u);
  const auto& global = groups.back();
  EXPECT_EQ(global.name, "GLOBAL");
  EXPECT_EQ(global.type, "select");
  EXPECT_TRUE(global.params.empty());
  EXPECT_EQ(global.members, (Names{"p1", "p2", "plain", "DIRECT", "REJECT"}));

  addGlobalGroup(groups, proxies);  // already present
  EXPECT_EQ(groups.size(), 5u);

  std::vector<ProxyGroupCfg> none;
  addGlobalGroup(none, {proxy("GLOBAL")});
  EXPECT_TRUE(none.empty());

  // A proxy also listed as a group name appears once.
  std::vector<ProxyGroupCfg> dup = {group("p1", {})};
  addGlobalGroup(dup, {proxy("p1")});
  EXPECT_EQ(dup.back().members, (Names{"p1", "DIRECT", "REJECT"}));
}

}  // namespace
}  // namespace quor
