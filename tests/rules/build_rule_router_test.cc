// The router built from a profile: warnings for bad [Rule] lines, the
// routing-ready line, inbound ports, and the checks validation runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/profile_loader.h"
#include "core/config_diagnostics.h"
#include "core/log.h"
#include "rules/build_rule_router.h"
#include "rules/mmdb_reader.h"
#include "rules/net_condition.h"

namespace quor {
namespace {

const char* kProfile = R"([General]
mixed-listen = 127.0.0.1:7890
socks-listen = 127.0.0.1:bad

[Rule]
IP-CIDR,10.0.0.0/33,DIRECT
MATCH,DIRECT
AND,((DOMAIN,a.test),(FINAL,DIRECT)),REJECT
DOMAIN,Blocked.test,REJECT
IN-PORT,7890,MIXED
DST-PORT,8080,ALT
FINAL,PROXY
)";

TEST(BuildRuleRouter, BadLinesWarnAndReadyLineCountsKeptRules) {
  auto cfg = parseProfile(kProfile);
  ASSERT_TRUE(cfg.hasValue());
  std::vector<std::string> lines;
  setLogTap([&](LogLevel, std::string_view l) { lines.emplace_back(l); });
  std::shared_ptr<RuleRouter> router;
  NetworkState net;
  MmdbReader closedDb;
  buildRuleRouter({&closedDb, &closedDb, &net}, router, cfg.value());
  setLogTap({});
  ASSERT_TRUE(router);

  const char* expected[] = {
      "rule CIDR '10.0.0.0/33' is invalid, dropped",
      "rule type 'MATCH' is not yet supported, skipped",
      "logic rule AND,((DOMAIN,a.test),(FINAL,DIRECT)) cannot contain FINAL, dropping entire rule",
      "routing ready: 4 rule(s)",
  };
  size_t at = 0;
  for (const auto& l : lines)
    if (at < std::size(expected) && l.find(expected[at]) != std::string::npos) ++at;
  EXPECT_EQ(at, std::size(expected)) << "missing in order: " << (at < std::size(expected) ? expected[at] : "");
  for (const auto& l : lines) EXPECT_EQ(l.find("GeoIP loaded"), std::string::npos) << "closed database handed on";
  EXPECT_EQ(router->ruleCount(), 4u);
  EXPECT_EQ(router->countryDb(), nullptr);

  EXPECT_EQ(router->match(Endpoint::fromHost("blocked.TEST", 443), "socks-in", nullptr, {}), "REJECT");
  EXPECT_EQ(router->match(Endpoint::fromHost("x.test", 1), "mixed-in", nullptr, {}), "MIXED");
  EXPECT_EQ(router->match(Endpoint::fromHost("x.test", 8080), "socks-in", nullptr, {}), "ALT");
  EXPECT_EQ(router->match(Endpoint::fromHost("x.test", 1), "socks-in", nullptr, {}), "PROXY");
}

TEST(BuildRuleRouter, CollectorSilencesReadyLine) {
  auto cfg = parseProfile("[Rule]\nMATCH,DIRECT\nFINAL,DIRECT\n");
  ASSERT_TRUE(cfg.hasValue());
  ConfigDiagnostics diag;
  std::shared_ptr<RuleRouter> router;
  buildRuleRouter({}, router, cfg.value());
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "rule type 'MATCH' is not yet supported, skipped");
  EXPECT_EQ(router->ruleCount(), 1u);
}

// Rules that can never match say so once each: GEOIP with no country
// database set, and a literal process name or path holding * or ?.
TEST(BuildRuleRouter, RulesThatCanNeverMatchAreNamed) {
  const std::string noGeo = "GEOIP rule(s) will never match: no geoip-db is set";
  const std::string literal = "holds * or ? but is compared literally";
  struct Case {
    const char* label;
    std::string profile;
    std::vector<std::string> want;  // each exactly once
    std::vector<std::string> absent;
  } cases[] = {
      {"GEOIP without geoip-db, one also inside AND",
       "[Rule]\nGEOIP,JP,DIRECT\nAND,((GEOIP,CN),(DOMAIN,a.test)),REJECT\nFINAL,DIRECT\n",
       {"2 " + noGeo},
       {literal}},
      {"a geoip-db that did not open is warned about where it is opened",
       "[General]\ngeoip-db = /nonexistent/Country.mmdb\n[Rule]\nGEOIP,JP,DIRECT\n", {}, {noGeo}},
      {"no GEOIP rule", "[Rule]\nDOMAIN,a.test,DIRECT\n", {}, {noGeo}},
      {"process names and paths",
       "[Rule]\nPROCESS-NAME,*chrome*,REJECT\nPROCESS-PATH,/usr/bin/c?rl,REJECT\nPROCESS-NAME,curl,DIRECT\n"
       "PROCESS-NAME-WILDCARD,*chrome*,REJECT\nPROCESS-PATH-WILDCARD,/usr/*/curl,REJECT\n",
       {"PROCESS-NAME rule value '*chrome*' " + literal, "PROCESS-PATH rule value '/usr/bin/c?rl' " + literal},
       {"'curl' " + literal, "WILDCARD rule value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = parseProfile(c.profile);
    ASSERT_TRUE(cfg.hasValue());
    ConfigDiagnostics diag;
    std::shared_ptr<RuleRouter> router;
    MmdbReader closedDb;
    buildRuleRouter({&closedDb, &closedDb, nullptr}, router, cfg.value());
    auto count = [&](const std::string& text) {
      size_t n = 0;
      for (const auto& e : diag.entries) n += e.message.find(text) != std::string::npos;
      return n;
    };
    for (const std::string& w : c.want) EXPECT_EQ(count(w), 1u) << w;
    for (const std::string& a : c.absent) EXPECT_EQ(count(a), 0u) << a;
  }
}

TEST(BuildRuleRouter, RuleSetRouterForDnsChecks) {
  auto cfg = parseProfile(
      "[Rule]\nDOMAIN,a.test,DIRECT\nRULE-SET,https://h.invalid/Stream.list,PROXY\n"
      "OR,((DOMAIN,b),(RULE-SET,LAN)),DIRECT\nRULE-SET,/nonexistent/Gone.list,DIRECT\n");
  ASSERT_TRUE(cfg.hasValue());
  ConfigDiagnostics outer;
  auto r = buildRuleSetRouter(cfg.value());
  EXPECT_TRUE(outer.entries.empty()) << outer.entries.front().message;
  EXPECT_EQ(r->ruleCount(), 2u);
  EXPECT_TRUE(r->findRuleSet("Stream"));
  EXPECT_TRUE(r->findRuleSet("LAN"));
  EXPECT_FALSE(r->findRuleSet("Gone"));
}

TEST(RuleLineCheck, ModuleRuleLines) {
  RuleLineCheck check;
  const std::string bad = "invalid or unsupported routing rule";
  struct Case {
    RuleCfg rule;
    bool ok;
  } cases[] = {
      {{"DOMAIN-SUFFIX", "a.test", "DIRECT", false}, true},
      {{"IP-CIDR", "10.0.0.0/33", "DIRECT", false}, false},
      {{"DOMAIN-FOO", "a.test", "DIRECT", false}, false},
      {{"MATCH", "x", "DIRECT", false}, false},
      {{"DOMAIN", "", "DIRECT", false}, false},
      {{"DEST-PORT", "1-2-3", "DIRECT", false}, false},
      {{"AND", "((DOMAIN,a),(DEST-PORT,443))", "DIRECT", false}, true},
  };
  ConfigDiagnostics outer;
  for (const auto& c : cases) EXPECT_EQ(check.check(c.rule), c.ok ? "" : bad) << c.rule.kind << "," << c.rule.value;
  EXPECT_TRUE(outer.entries.empty());  // the engine's warnings stay inside the check
}

}  // namespace
}  // namespace quor
