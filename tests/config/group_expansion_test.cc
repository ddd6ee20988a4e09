#include "config/group_expansion.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using Names = std::vector<std::string>;

OutboundCfg proxyCfg(const std::string& name, const std::string& provider = "") {
  OutboundCfg p;
  p.name = name;
  p.type = "ss";
  p.provider = provider;
  return p;
}

ProxyGroupCfg groupCfg(const std::string& name, Names members,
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
  const std::vector<OutboundCfg> proxies = {proxyCfg("own"), proxyCfg("X", "sub"), proxyCfg("Y", "sub"), proxyCfg("Z", "other")};
  struct Case {
    const char* name;
    std::vector<ProxyGroupCfg> groups;
    std::vector<Names> want;
    Names warnings;
  };
  const Case cases[] = {
      {"external then explicit, deduplicated",
       {groupCfg("G", {"Y", "DIRECT"}, {{"external", "sub"}})}, {{"X", "Y", "DIRECT"}}, {}},
      {"filter keeps matches only", {groupCfg("G", {"Y", "DIRECT"}, {{"external", "sub"}, {"filter", "^Y"}})},
       {{"Y", "DIRECT"}}, {}},
      {"exclude empties the sources; explicit members stay",
       {groupCfg("G", {"Y", "DIRECT"}, {{"external", "sub"}, {"exclude", "[XY]"}})}, {{"Y", "DIRECT"}},
       {kPrefix + "'G' 的 filter/exclude 把全部 2 个来源成员筛空了"}},
      {"filter is a search and case-sensitive", {groupCfg("G", {}, {{"include-all-proxies", "true"}, {"filter", "w"}})},
       {{"own"}}, {}},
      {"empty external selects the profile's own proxies", {groupCfg("G", {}, {{"external", ""}})}, {{"own"}}, {}},
      {"external without matches", {groupCfg("G", {"DIRECT"}, {{"external", "nosuch"}})}, {{"DIRECT"}},
       {kPrefix + "'G' 的 external 源没有产出任何**受支持**的节点（拉取失败，或订阅里全是尚未实现的协议）"}},
      {"include-all-proxies in capitals adds nothing, and silences the no-source warning",
       {groupCfg("G", {"DIRECT"}, {{"include-all-proxies", "TRUE"}, {"filter", "X"}})}, {{"DIRECT"}}, {}},
      {"filter without a source", {groupCfg("G", {"X"}, {{"filter", "Y"}})}, {{"X"}},
       {kPrefix + "'G' 写了 filter/exclude 却没有任何成员来源（external / include-other-group / include-all-proxies），"
                  "它们对显式列出的成员无作用，已忽略"}},
      {"include-other-group expands first and reports missing names",
       {groupCfg("G", {"REJECT"}, {{"include-other-group", " B , nosuch,C"}}), groupCfg("B", {"X"}, {{"external", "other"}}),
        groupCfg("C", {"own"})},
       {{"Z", "X", "own", "REJECT"}, {"Z", "X"}, {"own"}},
       {kPrefix + "'G' 的 include-other-group 引用了不存在的组 'nosuch'"}},
      {"bad filter keeps candidates",
       {groupCfg("G", {}, {{"external", "sub"}, {"filter", "(["}})}, {{"X", "Y"}}, {}},  // warning checked below
      {"groups sharing a name share one list", {groupCfg("D", {"X"}), groupCfg("D", {"Y"})}, {{"X"}, {"X"}}, {}},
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
  std::vector<OutboundCfg> proxies = {proxyCfg(std::string(40, 'a') + "b"), proxyCfg("aa")};
  std::vector<ProxyGroupCfg> groups = {groupCfg("G", {}, {{"include-all-proxies", "1"}, {"filter", "^(a|aa)*$"}})};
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
      {{groupCfg("A", {"A"})}, {"A → A"}},
      {{groupCfg("A", {}, {{"include-other-group", "B"}}), groupCfg("B", {"A", "DIRECT"})}, {"A → B → A", "B → A → B"}},
      {{groupCfg("A", {"B"}), groupCfg("B", {"C"}), groupCfg("C", {"A"})}, {"A → B → C → A", "B → C → A → B", "C → A → B → C"}},
      {{groupCfg("top", {"A"}), groupCfg("A", {"B"}), groupCfg("B", {"A"})}, {"A → B → A", "B → A → B"}},
  };
  for (const auto& tc : cases) {
    auto groups = tc.groups;
    GroupExpandReport r = expandProxyGroups(groups, {proxyCfg("p")});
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
  auto graph = buildGroupGraph({groupCfg("A", {"p", "B", "DIRECT"}, {{"include-other-group", "C, nosuch"}}),
                                groupCfg("B", {}), groupCfg("C", {})});
  EXPECT_EQ(graph.at("A"), (Names{"B", "C"}));
  EXPECT_TRUE(graph.at("B").empty());
}

TEST(GlobalGroup, MembersAndSuppression) {
  std::vector<OutboundCfg> proxies = {proxyCfg("p1"), proxyCfg("p2"), proxyCfg("")};
  std::vector<ProxyGroupCfg> groups = {groupCfg("uses", {"GLOBAL", "p1"}), groupCfg("outer", {"uses"}),
                                       groupCfg("plain", {"p2"}), groupCfg("viaOther", {}, {{"include-other-group", "GLOBAL"}})};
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
  addGlobalGroup(none, {proxyCfg("GLOBAL")});
  EXPECT_TRUE(none.empty());

  // A proxy also listed as a group name appears once.
  std::vector<ProxyGroupCfg> dup = {groupCfg("p1", {})};
  addGlobalGroup(dup, {proxyCfg("p1")});
  EXPECT_EQ(dup.back().members, (Names{"p1", "DIRECT", "REJECT"}));
}

// Nesting comes from the profile and may be of any depth: the cycle search,
// the depth check, expansion and the GLOBAL group neither recurse off the
// stack nor take a pass per level; a nesting deeper than any real one is
// refused (a dial would pass every level).
TEST(GroupExpansion, DeepNestingIsWalkedWithoutRecursion) {
  auto name = [](size_t i) { return "g" + std::to_string(i); };
  auto nested = [&](size_t depth, bool viaInclude) {
    // g0 takes g1, which takes g2, ...; the deepest holds the proxy and GLOBAL.
    std::vector<ProxyGroupCfg> groups;
    for (size_t i = 0; i + 1 < depth; ++i)
      groups.push_back(viaInclude ? groupCfg(name(i), {}, {{"include-other-group", name(i + 1)}})
                                  : groupCfg(name(i), {name(i + 1)}));
    groups.push_back(groupCfg(name(depth - 1), {"p", "GLOBAL"}));
    return groups;
  };
  for (bool viaInclude : {true, false}) {
    SCOPED_TRACE(viaInclude);
    auto groups = nested(kMaxGroupNesting + 1, viaInclude);  // g0 has kMaxGroupNesting levels beneath
    GroupExpandReport r = expandProxyGroups(groups, {proxyCfg("p")});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(groups[0].members, viaInclude ? (Names{"p", "GLOBAL"}) : (Names{name(1)}));
    addGlobalGroup(groups, {proxyCfg("p")});
    EXPECT_EQ(groups.back().members, (Names{"p", "DIRECT", "REJECT"}));  // every group leads to GLOBAL

    groups = nested(kMaxGroupNesting + 2, viaInclude);
    r = expandProxyGroups(groups, {proxyCfg("p")});
    EXPECT_EQ(r.errors, (Names{"[Proxy Group] 'g0' 里的组套组超过 32 层 —— 请减少层数"}));

    constexpr size_t kDepth = 100000;
    groups = nested(kDepth, viaInclude);
    r = expandProxyGroups(groups, {proxyCfg("p")});
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("组套组超过"), std::string::npos);
    addGlobalGroup(groups, {proxyCfg("p")});
    EXPECT_EQ(groups.back().members, (Names{"p", "DIRECT", "REJECT"}));

    groups.pop_back();
    groups.back() = groupCfg(name(kDepth - 1), {name(0)});  // closes the ring
    r = expandProxyGroups(groups, {proxyCfg("p")});
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("存在引用环"), std::string::npos);
  }
}

}  // namespace
}  // namespace quor
