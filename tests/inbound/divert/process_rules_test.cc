#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "inbound/divert/process_matchers.h"
#include "inbound/divert/process_rule_store.h"

namespace quor {
namespace {

using K = ProcessMatchKind;

TEST(ProcessMatchers, KindsAgainstNameAndPath) {
  struct Case {
    K kind;
    const char* value;
    const char* name;
    const char* path;
    bool want;
  } cases[] = {
      {K::Name, "msedge", "MSEDGE.EXE", "", true},
      {K::Name, "chrome.exe", "CHROME", "", true},
      {K::Name, ".exe", ".EXE", "", true},
      {K::Name, ".exe", "a.exe", "", false},
      {K::Name, "curl", "curl", "/usr/bin/curl", true},
      {K::Name, "curl", "curlx", "", false},
      {K::NameWildcard, "*.exe", "game.EXE", "", true},
      {K::NameWildcard, "te?m*", "teams.exe", "", true},
      {K::NameWildcard, "chrome", "chrome.exe", "", false},
      {K::NameRegex, "ur", "curl", "", true},  // searched, not anchored
      {K::NameRegex, "^url", "curl", "", false},
      {K::NameRegex, "(?i)^CURL$", "curl", "", true},
      {K::Path, "/usr/bin/curl", "", "/USR/bin/curl", true},
      {K::Path, "C:/Tools/x.exe", "", "c:\\tools\\X.EXE", true},
      {K::Path, "/usr/bin/curl", "curl", "/usr/bin/curl2", false},
      // A name rule never looks at the path, nor a path rule at the name.
      {K::Name, "/usr/bin/curl", "curl", "/usr/bin/curl", false},
      {K::Path, "curl", "curl", "/usr/bin/curl", false},
      {K::PathWildcard, "/usr/*/py*", "", "/usr/bin/python3.11", true},
      {K::PathWildcard, "c:\\prog*\\*.exe", "", "C:/Program Files/a.exe", true},
      {K::PathRegex, "bin/wg", "", "/usr/bin/wget", true},
      {K::Name, "curl", "", "", false},  // empty subject is skipped
  };
  for (const auto& c : cases) {
    ProcessMatchers m;
    ASSERT_TRUE(m.add(c.kind, c.value)) << c.value;
    EXPECT_EQ(m.matches(c.name, c.path), c.want) << processMatchKindName(c.kind) << " " << c.value << " vs "
                                                 << c.name << " / " << c.path;
  }
}

TEST(ProcessMatchers, RefusedEntriesAndKindTexts) {
  ConfigDiagnostics diag;
  ProcessMatchers m;
  EXPECT_FALSE(m.add(K::Path, ""));
  EXPECT_FALSE(m.add(K::NameRegex, "(unclosed"));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_FALSE(m.matches("anything", "/any"));  // empty list matches nothing
  ASSERT_FALSE(diag.entries.empty());
  EXPECT_EQ(diag.entries[0].message, "PROCESS-PATH has empty value, dropped");

  for (int k = 0; k <= 5; ++k) {
    auto kind = K(k);
    EXPECT_EQ(parseProcessMatchKind(processMatchKindName(kind)), kind);
  }
  EXPECT_FALSE(parseProcessMatchKind("Name").has_value());
  EXPECT_EQ(processMatchRuleKeyword(K::PathWildcard), "PROCESS-PATH-WILDCARD");
  EXPECT_EQ(processMatchRuleKeyword(K(9)), "PROCESS-?");
  EXPECT_EQ(processMatchKindName(K(9)), "name");
}

std::vector<ProcessMatchEntry> names(std::initializer_list<const char*> v) {
  std::vector<ProcessMatchEntry> out;
  for (const char* s : v) out.push_back({K::Name, s});
  return out;
}

TEST(ProcessRuleStore, PublishesOnlyRealChanges) {
  ConfigDiagnostics diag;
  ProcessRuleStore store;
  EXPECT_EQ(store.generation(), 0u);
  ProcessMatchReport r = store.update(names({"curl", "wget"}), names({"ssh"}), false);
  EXPECT_EQ(r.includes, 2u);
  EXPECT_EQ(r.excludes, 1u);
  EXPECT_EQ(store.generation(), 1u);
  // Already present: nothing counted, nothing published.
  r = store.update(names({"curl"}), {}, false);
  EXPECT_EQ(r.includes, 0u);
  EXPECT_EQ(store.generation(), 1u);
  // Values differing in case are two entries.
  EXPECT_EQ(store.update(names({"CURL"}), {}, false).includes, 1u);
  EXPECT_EQ(store.generation(), 2u);
  // Absent entries and an empty store publish nothing.
  EXPECT_EQ(store.remove(names({"nope"}), names({"nope"})).includes, 0u);
  EXPECT_EQ(store.generation(), 2u);
  // Replace on non-empty lists publishes even when every new entry is refused.
  r = store.update({{K::NameRegex, "("}, {K::Path, ""}}, {}, true);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, "invalid regex");
  EXPECT_EQ(r.errors[1].message, "empty value");
  EXPECT_EQ(store.generation(), 3u);
  EXPECT_EQ(store.includeCount(), 0u);
  EXPECT_EQ(store.clear().includes, 0u);
  EXPECT_EQ(store.generation(), 3u);
  // The include list became empty: the warning names the new generation.
  bool warned = false;
  for (const auto& e : diag.entries)
    warned |= e.message == "[Divert] process include list is now empty — **no process will be hijacked** "
                           "(generation 3)";
  EXPECT_TRUE(warned);

  ProcessMatchView v = store.current();
  EXPECT_EQ(v.generation, 3u);
  EXPECT_FALSE(v.include->matches("curl", ""));
}

TEST(ProcessRuleStore, LimitSnapshotOrderAndViews) {
  ConfigDiagnostics diag;
  ProcessRuleStore store;
  std::vector<ProcessMatchEntry> many;
  for (int i = 0; i < 512; ++i) many.push_back({K::Name, "p" + std::to_string(i)});
  store.update(many, {}, false);
  ProcessMatchReport r = store.update(names({"p7", "extra"}), {}, false);
  EXPECT_EQ(r.includes, 0u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].value, "extra");
  EXPECT_EQ(r.errors[0].message, "rule count limit reached");

  ProcessRuleStore s2;
  s2.update({{K::Path, "/b"}, {K::Name, "zz"}, {K::Name, "Zz"}, {K::NameWildcard, "a*"}}, {}, false);
  std::vector<ProcessMatchEntry> inc, exc{{K::Name, "stale"}};
  s2.snapshot(inc, exc);
  EXPECT_TRUE(exc.empty());
  ASSERT_EQ(inc.size(), 4u);
  EXPECT_EQ(inc[0].value, "Zz");  // kind first, then bytes
  EXPECT_EQ(inc[1].value, "zz");
  EXPECT_EQ(inc[2].kind, K::NameWildcard);
  EXPECT_EQ(inc[3].kind, K::Path);

  // An older view stays valid and unchanged after a new publication.
  ProcessMatchView old = s2.current();
  s2.remove({{K::Path, "/b"}}, {});
  EXPECT_EQ(s2.generation(), old.generation + 1);
  EXPECT_TRUE(old.include->matches("", "/b"));
  EXPECT_FALSE(s2.current().include->matches("", "/b"));
}

}  // namespace
}  // namespace quor
