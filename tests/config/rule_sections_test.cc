#include "config/rule_sections.h"

#include <gtest/gtest.h>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::parseCollecting;

TEST(RuleSection, Lines) {
  struct Case {
    const char* line;
    std::vector<RuleCfg> want;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"FINAL,DIRECT", {{"FINAL", "", "DIRECT", false}}, {}},
      {"FINAL", {}, {}},
      {"FINAL,p,no-resolve", {{"FINAL", "", "p", false}}, {}},
      {"DOMAIN,a.test,p,no-resolve", {{"DOMAIN", "a.test", "p", true}}, {}},
      {"IP-CIDR,127.0.0.0/8,no-resolve", {{"IP-CIDR", "127.0.0.0/8", "no-resolve", false}}, {}},
      {"IP-CIDR,127.0.0.0/8,p,x,no-resolve", {{"IP-CIDR", "127.0.0.0/8", "p", true}}, {}},
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),p",
       {{"AND", "((DOMAIN,a.test),(DST-PORT,443))", "p", false}}, {}},
      {"NOT, ((DOMAIN,a.test)) ,p,no-resolve", {{"NOT", "((DOMAIN,a.test))", "p", false}}, {}},
      {"AND,((DOMAIN,a.test),(DST-PORT,443))", {},
       {"config: [Rule] logic rule 'AND,((DOMAIN,a.test),(DST-PORT,443))' has no policy, dropped"}},
      {"OR,((DOMAIN,a.test),(DST-PORT,443),p", {},
       {"config: [Rule] logic rule 'OR,((DOMAIN,a.test),(DST-PORT,443),p' has unbalanced parentheses, dropped"}},
      {"AND,DOMAIN,p", {}, {"config: [Rule] logic rule 'AND,DOMAIN,p' has unbalanced parentheses, dropped"}},
      {"and,((DOMAIN,a.test)),p", {{"and", "((DOMAIN", "a.test))", false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parseCollecting(std::string("[Rule]\n") + c.line);
    EXPECT_EQ(p.config.rules, c.want);
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

TEST(DnsRuleSection, Lines) {
  auto p = parseCollecting("[DNS Rule]\nDOMAIN-SUFFIX,a.test\nFINAL,local\nDOMAIN,b.test,grp,extra\nFINAL");
  EXPECT_EQ(p.config.dnsRules,
            (std::vector<RuleCfg>{{"FINAL", "", "local", false}, {"DOMAIN", "b.test", "grp", false}}));
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "config: [DNS Rule] 'DOMAIN-SUFFIX,a.test' has no DNS server group, dropped",
                            "config: [DNS Rule] 'FINAL' has no DNS server group, dropped"}));
}

TEST(HostAndDnsServerSections, EntriesKeptInOrder) {
  auto p = parseCollecting(
      "[Host]\n\"a.test\" = \"127.0.0.5\"\na.test = 127.0.0.6\n"
      "[DNS Server]\ngrp = 127.0.0.1:53, \"https://127.0.0.1/dns-query\"\ngrp = 127.0.0.2\n");
  ASSERT_EQ(p.config.hosts.size(), 2u);
  EXPECT_EQ(p.config.hosts[0], (std::pair<std::string, std::string>{"\"a.test\"", "127.0.0.5"}));
  EXPECT_EQ(p.config.hosts[1].second, "127.0.0.6");
  ASSERT_EQ(p.config.dnsServers.size(), 2u);
  EXPECT_EQ(p.config.dnsServers[0].second,
            (std::vector<std::string>{"127.0.0.1:53", "https://127.0.0.1/dns-query"}));
  EXPECT_EQ(p.config.dnsServers[1].first, "grp");
  EXPECT_TRUE(p.warnings.empty());
}

}  // namespace
}  // namespace quor
