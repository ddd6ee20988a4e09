// Routing decisions over small rule lists: first match, lookups asked for,
// and the rule kinds' edge cases.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "rules/rule_router.h"

namespace quor {
namespace {

struct Line {
  std::string kind, value, policy;
  bool noResolve = false;
};

std::unique_ptr<RuleRouter> build(const std::vector<Line>& lines, ConfigDiagnostics* diag = nullptr) {
  auto r = std::make_unique<RuleRouter>();
  for (const auto& l : lines) {
    auto kind = parseRuleKind(l.kind);
    EXPECT_TRUE(kind.has_value()) << l.kind;
    if (kind) r->addRule(*kind, l.value, l.policy, l.noResolve);
  }
  return r;
}

struct Target {
  std::string host = {}, ip = {};
  uint16_t port = 443;
};

struct Ctx {
  bool processKnown = false;
  std::string name = {}, path = {}, source = {};
  bool hasHttp = false;
  std::string url = {}, ua = {};
};

struct Case {
  const char* what;
  std::vector<Line> rules;
  Target target;
  std::string inbound;
  Ctx ctx;
  // matchWithFlags: the policy, or "" with the flags that are asked for.
  std::string withFlags;
  bool needDns, needProcess;
  // match(): always a policy.
  std::string plain;
  std::string rule = "", value = "";  // MatchInfo of the plain match, when given
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouterTable, Decides) {
  const Case& c = GetParam();
  auto router = build(c.rules);
  NetworkState net;
  net.update("wifi", "Office", "AA:BB:CC:DD:EE:FF", "10.0.0.1");
  router->setNetwork(&net);
  router->setInboundPort("mixed-in", 7890);
  Endpoint t;
  t.host = c.target.host;
  t.ip = c.target.ip;
  t.port = c.target.port;
  t.ipv6 = t.ip.find(':') != std::string::npos;
  ProcessCtx ctx;
  ctx.processKnown = c.ctx.processKnown;
  ctx.processName = c.ctx.name;
  ctx.processPath = c.ctx.path;
  ctx.sourceIp = c.ctx.source;
  ctx.hasHttp = c.ctx.hasHttp;
  ctx.url = c.ctx.url;
  ctx.userAgent = c.ctx.ua;

  Router::LookupFlags flags{true, true};
  Router::MatchInfo info{"untouched", "untouched"};
  std::string_view got = router->matchWithFlags(t, c.inbound, &info, &flags, ctx);
  EXPECT_EQ(got, c.withFlags) << c.what;
  EXPECT_EQ(flags.needDns, c.needDns) << c.what;
  EXPECT_EQ(flags.needProcess, c.needProcess) << c.what;
  if (got.empty()) {
    EXPECT_EQ(info.rule, "untouched") << c.what << ": info written on an incomplete match";
  }

  Router::MatchInfo plainInfo;
  EXPECT_EQ(router->match(t, c.inbound, &plainInfo, ctx), c.plain) << c.what;
  if (!c.rule.empty()) {
    EXPECT_EQ(plainInfo.rule, c.rule) << c.what;
    EXPECT_EQ(plainInfo.value, c.value) << c.what;
  }
}

const std::vector<Line> kMixed = {
    {"DOMAIN", "blocked.test", "REJECT"},
    {"DOMAIN-SUFFIX", "example.com", "SUFFIX"},
    {"DOMAIN-KEYWORD", "ads", "KEYWORD"},
    {"IP-CIDR", "10.0.0.0/8", "TEN"},
    {"FINAL", "", "FIN"},
};

INSTANTIATE_TEST_SUITE_P(
    Rules, RouterTable,
    ::testing::Values(
        Case{"empty list", {}, {"a.test", ""}, "", {}, "DIRECT", false, false, "DIRECT", "MATCH", ""},
        Case{"domain in other case", kMixed, {"Blocked.Test", ""}, "", {}, "REJECT", false, false, "REJECT", "DOMAIN",
             "blocked.test"},
        Case{"suffix at label boundary", kMixed, {"a.EXAMPLE.com", ""}, "", {}, "SUFFIX", false, false, "SUFFIX"},
        Case{"suffix equal to host", kMixed, {"example.com", ""}, "", {}, "SUFFIX", false, false, "SUFFIX"},
        Case{"suffix without dot boundary", kMixed, {"badexample.com", ""}, "", {}, "", true, false, "FIN"},
        Case{"keyword anywhere, any case", kMixed, {"myADS.net", ""}, "", {}, "KEYWORD", false, false, "KEYWORD"},
        Case{"domain target reaches IP rule", kMixed, {"x.test", ""}, "", {}, "", true, false, "FIN", "MATCH", ""},
        Case{"resolved domain keeps host rules", kMixed, {"x.test", "10.1.2.3"}, "", {}, "TEN", false, false, "TEN"},
        Case{"bare address in CIDR", kMixed, {"", "10.255.255.255"}, "", {}, "TEN", false, false, "TEN"},
        Case{"bare address outside CIDR", kMixed, {"", "11.0.0.0"}, "", {}, "FIN", false, false, "FIN"},
        Case{"mapped v6 text is not IPv4", kMixed, {"", "::ffff:10.0.0.1"}, "", {}, "FIN", false, false, "FIN"},
        Case{"host that is no IP literal", {{"IP-CIDR", "1.0.0.0/8", "P"}}, {"h.test", "not-an-ip"}, "", {}, "", true,
             false, "DIRECT"},
        Case{"no-resolve skips lookup",
             {{"IP-CIDR", "10.0.0.0/8", "TEN", true}, {"DOMAIN", "x.test", "X"}},
             {"x.test", ""}, "", {}, "X", false, false, "X"},
        Case{"zero-length prefix: all IPv4, no IPv6",
             {{"IP-CIDR", "0.0.0.0/0", "ALL4"}},
             {"", "2001:db8::1"}, "", {}, "DIRECT", false, false, "DIRECT"},
        Case{"IPv4 prefix in IP-CIDR6", {{"IP-CIDR6", "192.0.2.0/24", "P"}}, {"", "192.0.2.255"}, "", {}, "P", false,
             false, "P"},
        Case{"IPv6 prefix edge", {{"IP-CIDR6", "2001:db8::/127", "P"}}, {"", "2001:db8::1"}, "", {}, "P", false, false,
             "P"},
        Case{"IPv6 just outside", {{"IP-CIDR6", "2001:db8::/127", "P"}}, {"", "2001:db8::2"}, "", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"port range upper bound", {{"DST-PORT", "80/443/8000-8100", "P"}}, {"a", "", 8100}, "", {}, "P", false,
             false, "P"},
        Case{"port past range", {{"DEST-PORT", "80/443/8000-8100", "P"}}, {"a", "", 8101}, "", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"port zero", {{"DEST-PORT", "0", "P"}}, {"a", "", 0}, "", {}, "P", false, false, "P"},
        Case{"in-port of known inbound", {{"IN-PORT", "7000-8000", "P"}}, {"a", ""}, "mixed-in", {}, "P", false, false,
             "P"},
        Case{"in-port of unlisted inbound", {{"IN-PORT", "7890", "P"}}, {"a", ""}, "tun-in", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"src-ip mapped source", {{"SRC-IP", "192.168.0.0/16", "P"}}, {"a", ""}, "",
             {false, "", "", "::FFFF:192.168.1.5"}, "P", false, false, "P"},
        Case{"src-ip empty source", {{"SRC-IP", "0.0.0.0/0", "P"}}, {"a", ""}, "", {}, "DIRECT", false, false,
             "DIRECT"},
        Case{"process unknown asks", {{"PROCESS-NAME", "curl", "P"}}, {"a", ""}, "", {}, "", false, true, "DIRECT"},
        Case{"process name with suffix and case", {{"PROCESS-NAME", "curl", "P"}}, {"a", ""}, "",
             {true, "CURL.EXE", ""}, "P", false, false, "P"},
        Case{"process known, empty name", {{"PROCESS-NAME", "curl", "P"}, {"FINAL", "", "F"}}, {"a", ""}, "",
             {true, "", "/usr/bin/curl"}, "F", false, false, "F"},
        Case{"process path wildcard across separators", {{"PROCESS-PATH-WILDCARD", "C:/Tools/*", "P"}}, {"a", ""}, "",
             {true, "x.exe", "c:\\tools\\bin\\x.exe"}, "P", false, false, "P"},
        Case{"process regex is case-sensitive", {{"PROCESS-NAME-REGEX", "^Curl$", "P"}}, {"a", ""}, "",
             {true, "curl", ""}, "DIRECT", false, false, "DIRECT"},
        Case{"domain regex ignores case", {{"DOMAIN-REGEX", "^ad[0-9]+\\.", "P"}}, {"AD12.example", ""}, "", {}, "P",
             false, false, "P"},
        Case{"AND: first child needing DNS decides",
             {{"AND", "((IP-CIDR,1.0.0.0/8),(DEST-PORT,1))", "P"}},
             {"a.test", "", 2}, "", {}, "", true, false, "DIRECT"},
        Case{"AND: earlier no-match stops before lookup",
             {{"AND", "((DEST-PORT,1),(IP-CIDR,1.0.0.0/8))", "P"}},
             {"a.test", "", 2}, "", {}, "DIRECT", false, false, "DIRECT"},
        Case{"OR: needs DNS at second child",
             {{"OR", "((DOMAIN,x.test),(IP-CIDR,1.0.0.0/8),(DOMAIN,a.test))", "P"}},
             {"a.test", ""}, "", {}, "", true, false, "P"},
        Case{"OR with nested AND",
             {{"OR", "((AND,((DOMAIN,n.test),(DEST-PORT,443))),(DOMAIN,m.test))", "P"}},
             {"N.test", "", 443}, "", {}, "P", false, false, "P"},
        Case{"nested AND fails on port",
             {{"OR", "((AND,((DOMAIN,n.test),(DEST-PORT,443))),(DOMAIN,m.test))", "P"}},
             {"n.test", "", 80}, "", {}, "DIRECT", false, false, "DIRECT"},
        Case{"sub-rule no-resolve option",
             {{"AND", "((IP-CIDR,1.0.0.0/8,no-resolve),(DEST-PORT,443))", "P"}},
             {"a.test", ""}, "", {}, "DIRECT", false, false, "DIRECT"},
        Case{"NOT matches bare address", {{"NOT", "((DOMAIN,a.com))", "P"}}, {"", "1.2.3.4"}, "", {}, "P", false,
             false, "P"},
        Case{"NOT of a matching domain", {{"NOT", "((DOMAIN,a.com))", "P"}}, {"A.com", ""}, "", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"NOT keeps need-DNS", {{"NOT", "((IP-CIDR,1.0.0.0/8))", "P"}}, {"a.com", ""}, "", {}, "", true, false,
             "P"},
        Case{"FINAL ends the walk", {{"FINAL", "", "FIN"}, {"DOMAIN", "x", "X"}}, {"x", ""}, "", {}, "FIN", false,
             false, "FIN", "MATCH", ""},
        Case{"GEOIP without database never asks", {{"GEOIP", "CN", "P"}}, {"a.test", ""}, "", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"LAN set by suffix", {{"RULE-SET", "lan", "LANP"}}, {"Printer.LOCAL", ""}, "", {}, "LANP", false, false,
             "LANP", "RULE-SET", "LAN"},
        Case{"LAN set asks DNS for names", {{"RULE-SET", "LAN", "LANP"}}, {"x.test", ""}, "", {}, "", true, false,
             "DIRECT"},
        Case{"LAN set with no-resolve", {{"RULE-SET", "LAN", "LANP", true}}, {"x.test", ""}, "", {}, "DIRECT", false,
             false, "DIRECT"},
        Case{"LAN set by address", {{"RULE-SET", "LAN", "LANP"}}, {"", "fe80::1"}, "", {}, "LANP", false, false,
             "LANP"},
        Case{"remote set not loaded", {{"RULE-SET", "https://h.invalid/a.list", "P"}}, {"x.test", ""}, "", {},
             "DIRECT", false, false, "DIRECT"},
        Case{"url regex needs request", {{"URL-REGEX", "^https://a\\.test/x", "P"}}, {"a.test", ""}, "", {}, "DIRECT",
             false, false, "DIRECT"},
        Case{"url regex in request", {{"URL-REGEX", "/x", "P"}}, {"a.test", ""}, "",
             {false, "", "", "", true, "https://a.test/x?y", "curl/8"}, "P", false, false, "P"},
        Case{"user agent wildcard", {{"USER-AGENT", "Mozilla*", "P"}}, {"a.test", ""}, "",
             {false, "", "", "", true, "https://a.test/", "mozilla/5.0"}, "P", false, false, "P"},
        Case{"subnet type ignores case", {{"SUBNET", "TYPE:Wi?i", "P"}}, {"a", ""}, "", {}, "P", false, false, "P"},
        Case{"subnet ssid is exact", {{"SUBNET", "office", "P"}}, {"a", ""}, "", {}, "DIRECT", false, false,
             "DIRECT"}));

struct Drop {
  std::string kind, value;
  std::string warning;  // exact; empty: kept without a warning
  bool kept;
};

void PrintTo(const Drop& d, std::ostream* os) { *os << d.kind << "," << d.value; }

class RuleChecks : public ::testing::TestWithParam<Drop> {};

TEST_P(RuleChecks, WarnsAndKeepsOrDrops) {
  const Drop& d = GetParam();
  ConfigDiagnostics diag;
  auto r = build({{d.kind, d.value, "P"}});
  EXPECT_EQ(r->ruleCount(), d.kept ? 1u : 0u) << d.kind << "," << d.value;
  if (d.warning.empty()) {
    EXPECT_TRUE(diag.entries.empty()) << diag.entries.front().message;
  } else {
    ASSERT_FALSE(diag.entries.empty()) << d.kind << "," << d.value;
    const std::string& got = diag.entries.back().message;
    if (d.warning.back() == '*')
      EXPECT_EQ(got.substr(0, d.warning.size() - 1), d.warning.substr(0, d.warning.size() - 1));
    else
      EXPECT_EQ(got, d.warning);
    EXPECT_EQ(diag.entries.back().level, LogLevel::Warn);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RuleChecks,
    ::testing::Values(
        Drop{"IP-CIDR", "10.0.0.0/33", "rule CIDR '10.0.0.0/33' is invalid, dropped", false},
        Drop{"IP-CIDR", "2001:db8::1", "", true},
        Drop{"IP-CIDR6", "10.0.0.0/8", "", true},
        Drop{"DST-PORT", "443-80",
             "DEST-PORT rule port '443-80' is invalid (single / 'a-b' range / '/' separated list, 0-65535), dropped",
             false},
        Drop{"DEST-PORT", "65536",
             "DEST-PORT rule port '65536' is invalid (single / 'a-b' range / '/' separated list, 0-65535), dropped",
             false},
        Drop{"IN-PORT", "80//443",
             "IN-PORT rule port '80//443' is invalid (single / 'a-b' range / '/' separated list, 0-65535), dropped",
             false},
        Drop{"DEST-PORT", " ",
             "DEST-PORT rule port ' ' is invalid (single / 'a-b' range / '/' separated list, 0-65535), dropped", false},
        Drop{"DEST-PORT", " 80 - 90 / 443", "", true},
        Drop{"IP-ASN", "as13335", "", true},
        Drop{"IP-ASN", "AS0", "invalid IP-ASN rule value 'AS0', dropped", false},
        Drop{"IP-ASN", "4294967296", "invalid IP-ASN rule value '4294967296', dropped", false},
        Drop{"IP-ASN", "AS", "invalid IP-ASN rule value 'AS', dropped", false},
        Drop{"GEOIP", "Private",
             "GEOIP rule value 'Private' is not a two-letter country code, will never match; for LAN direct write "
             "RULE-SET,LAN,DIRECT (built-in rule set)",
             true},
        Drop{"GEOIP", "CHN", "GEOIP rule value 'CHN' is not a two-letter country code, will never match", true},
        Drop{"DOMAIN-REGEX", "", "DOMAIN-REGEX rule has empty value, dropped", false},
        Drop{"DOMAIN-REGEX", "a(b", "regex 'a(b' is invalid (*", false},
        Drop{"PROCESS-PATH", "", "PROCESS-PATH rule has empty value, dropped", false},
        Drop{"USER-AGENT", "", "USER-AGENT rule has empty value, dropped", false},
        Drop{"SRC-IP", "1.2.3", "SRC-IP rule value '1.2.3' is not an IP or CIDR, dropped", false},
        Drop{"SUBNET", "TYPE:",
             "SUBNET rule condition 'TYPE:' is invalid (SSID: / BSSID: / ROUTER: / TYPE: + value; bare value treated "
             "as SSID), dropped",
             false},
        Drop{"RULE-SET", "HTTPS://h.invalid/x.list",
             "rule set 'HTTPS://h.invalid/x.list' could not be opened, dropped (startup continues)", false},
        Drop{"AND", "((DOMAIN,a.com),(FINAL,DIRECT))",
             "logic rule AND,((DOMAIN,a.com),(FINAL,DIRECT)) cannot contain FINAL, dropping entire rule", false},
        Drop{"AND", "((DOMAIN,a.com),(MATCH,x))",
             "logic rule AND,((DOMAIN,a.com),(MATCH,x)) has an unknown sub-rule type, dropping entire rule", false},
        Drop{"NOT", "((DOMAIN,a),(DOMAIN,b))",
             "logic rule NOT,((DOMAIN,a),(DOMAIN,b)) only one sub-rule allowed (to negate multiple conditions write "
             "NOT,((OR,(…)))), dropping entire rule",
             false},
        Drop{"OR", "(DOMAIN,a.com)",
             "logic rule OR,(DOMAIN,a.com) has a segment not in '(type,value)' form, dropping entire rule", false},
        Drop{"OR", "(())", "logic rule OR,(()) has an unknown sub-rule type, dropping entire rule", false},
        Drop{"OR", "()", "logic rule OR,() has no sub-rules, dropping entire rule", false},
        Drop{"OR", "((DOMAIN,a)) x",
             "logic rule OR,((DOMAIN,a)) x sub-rule list is not in '((…),(…))' form, dropping entire rule", false},
        Drop{"AND", "((DOMAIN,),(DEST-PORT,1))",
             "logic rule AND,((DOMAIN,),(DEST-PORT,1)) has a sub-rule with missing value, dropping entire rule",
             false},
        Drop{"AND", "((DEST-PORT,99999))",
             "logic rule AND,((DEST-PORT,99999)) has an invalid sub-rule (see previous warning), dropping entire rule",
             false},
        Drop{"OR", "( DOMAIN ,a.com),((AND,((DOMAIN,b),(DEST-PORT,1))))",
             "logic rule OR,( DOMAIN ,a.com),((AND,((DOMAIN,b),(DEST-PORT,1)))) sub-rule list is not in '((…),(…))' "
             "form, dropping entire rule",
             false},
        Drop{"OR", "(( DOMAIN ,a.com),(AND,((DOMAIN,b),(DEST-PORT,1))))", "", true}));

// A refused value of any length is quoted by its first 200 characters, so a
// hostile profile cannot make one warning huge.
TEST(RuleChecks, LongRefusedValuesAreQuotedByTheirStart) {
  const std::string big(100000, '7');
  std::string accents;
  for (int i = 0; i < 50000; ++i) accents += "\xc3\xa9";  // é, two bytes each
  struct Row {
    std::string kind, value, ends;
  };
  for (const Row& row : {Row{"IP-CIDR", "1." + big, "' is invalid, dropped"},
                         Row{"IP-CIDR", "9" + accents, "' is invalid, dropped"},
                         Row{"GEOIP", big, "' is not a two-letter country code, will never match"},
                         Row{"IP-ASN", "AS" + big + "x", "', dropped"},
                         Row{"SRC-IP", big, "' is not an IP or CIDR, dropped"},
                         Row{"DEST-PORT", big + "x", ", dropped"},
                         Row{"AND", big, "form, dropping entire rule"},
                         Row{"RULE-SET", "/nonexistent/" + big, "' could not be opened, dropped (startup continues)"}}) {
    SCOPED_TRACE(row.kind + "," + row.value.substr(0, 20));
    ConfigDiagnostics diag;
    build({{row.kind, row.value, "P"}});
    ASSERT_FALSE(diag.entries.empty());
    for (const auto& e : diag.entries) EXPECT_LT(e.message.size(), 500u) << e.message.substr(0, 100);
    const std::string& got = diag.entries.back().message;
    EXPECT_NE(got.find(row.value.substr(0, 150) ), std::string::npos) << got;
    EXPECT_NE(got.find("\xe2\x80\xa6"), std::string::npos) << "no mark where the value was cut: " << got;
    EXPECT_TRUE(got.ends_with(row.ends)) << got;
    EXPECT_EQ(got.find("\xc3\xe2"), std::string::npos) << "cut inside a character";
  }
}

// A logic rule of `kind` nested `depth` levels deep (the top rule counts),
// built in one pass: AND and OR carry a second sub-rule at every level.
std::string nestedLogic(const std::string& kind, size_t depth) {
  const std::string tail = kind == "NOT" ? ")" : ",(DEST-PORT,443))";
  std::string value;
  for (size_t i = 1; i < depth; ++i) value += "((" + kind + ",";
  value += "((DOMAIN,a.test)" + tail;
  for (size_t i = 1; i < depth; ++i) value += ")" + tail;
  return value;
}

// Deep nesting is refused at once with one warning (no stack overflow, no
// repeated splitting); the deepest allowed nesting still compiles and matches.
TEST(LogicNesting, DeepRulesAreRefusedAtOnce) {
  const std::string cap = std::to_string(RuleRouter::kMaxLogicDepth);
  for (const std::string kind : {"NOT", "AND", "OR"}) {
    for (size_t depth : {RuleRouter::kMaxLogicDepth + 1, size_t(50000)}) {
      SCOPED_TRACE(kind + " nested " + std::to_string(depth));
      ConfigDiagnostics diag;
      std::string value = nestedLogic(kind, depth);
      auto r = build({{kind, value, "P"}, {"DOMAIN", "after.test", "Q"}});
      ASSERT_EQ(r->ruleCount(), 1u);
      EXPECT_EQ(r->rules()[0].value, "after.test");
      ASSERT_EQ(diag.entries.size(), 1u);
      const std::string& got = diag.entries[0].message;
      EXPECT_EQ(got.rfind("logic rule " + kind + "," + value.substr(0, 40), 0), 0u) << got.substr(0, 80);
      EXPECT_LT(got.size(), 400u);
      EXPECT_TRUE(got.ends_with(" nests logic rules deeper than " + cap + " levels, dropping entire rule")) << got;
    }
    SCOPED_TRACE(kind + " at the cap");
    ConfigDiagnostics diag;
    auto r = build({{kind, nestedLogic(kind, RuleRouter::kMaxLogicDepth), "P"}});
    EXPECT_EQ(r->ruleCount(), 1u);
    EXPECT_TRUE(diag.entries.empty());
  }
  // 32 NOTs cancel out; AND needs both conditions at every level.
  auto notRule = build({{"NOT", nestedLogic("NOT", RuleRouter::kMaxLogicDepth), "P"}});
  EXPECT_EQ(notRule->match(Endpoint::fromHost("a.test", 443), "", nullptr, {}), "P");
  EXPECT_EQ(notRule->match(Endpoint::fromHost("b.test", 443), "", nullptr, {}), "DIRECT");
  auto andRule = build({{"AND", nestedLogic("AND", RuleRouter::kMaxLogicDepth), "P"}});
  EXPECT_EQ(andRule->match(Endpoint::fromHost("a.test", 443), "", nullptr, {}), "P");
  EXPECT_EQ(andRule->match(Endpoint::fromHost("a.test", 80), "", nullptr, {}), "DIRECT");
  // A regex value with parentheses of its own does not count as nesting.
  ConfigDiagnostics diag;
  std::string regex(50, '(');
  regex += "a" + std::string(50, ')');
  auto deepRegex = build({{"AND", "((DOMAIN-REGEX," + regex + "),(DEST-PORT,443))", "P"}}, &diag);
  EXPECT_EQ(deepRegex->ruleCount(), 1u);
  EXPECT_TRUE(diag.entries.empty());
}

TEST(RuleKinds, KeywordsAreExact) {
  EXPECT_EQ(parseRuleKind("FINAL"), RuleKind::Match);
  EXPECT_EQ(parseRuleKind("DST-PORT"), RuleKind::DestPort);
  EXPECT_EQ(parseRuleKind("DEST-PORT"), RuleKind::DestPort);
  EXPECT_FALSE(parseRuleKind("MATCH"));
  EXPECT_FALSE(parseRuleKind("dst-port"));
  EXPECT_FALSE(parseRuleKind("domain"));
  EXPECT_EQ(ruleKindName(RuleKind::UserAgent), "USER-AGENT");
  EXPECT_EQ(ruleKindName(25), "UNKNOWN");
  EXPECT_EQ(ruleKindName(-1), "UNKNOWN");
}

TEST(RuleKinds, PortListsAndAsn) {
  auto p = parseRulePorts("80/443/8000-8100");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<PortRange>{{80, 80}, {443, 443}, {8000, 8100}}));
  for (const char* bad : {"", "-1", "1-", "+80", "000080", "80/", "8a"}) EXPECT_FALSE(parseRulePorts(bad)) << bad;
  EXPECT_EQ(parseAsn("AS13335"), 13335u);
  EXPECT_EQ(parseAsn("aS13335"), 13335u);
  EXPECT_EQ(parseAsn("4294967295"), 4294967295u);
  EXPECT_EQ(parseAsn("00013335"), 13335u);
  EXPECT_EQ(parseAsn(" 1"), 0u);
}

TEST(RuleSetNames, BaseNamesAndCollisions) {
  EXPECT_EQ(ruleSetBaseName("https://h.invalid/lists/Stream-Media.list?v=2"), "Stream-Media");
  EXPECT_EQ(ruleSetBaseName("C:\\rules\\my set.txt"), "my_set");
  EXPECT_EQ(ruleSetBaseName("https://h.invalid/"), "h");
  EXPECT_EQ(ruleSetBaseName(".hidden"), ".hidden");
  EXPECT_EQ(ruleSetBaseName("?x"), "ruleset");

  RuleRouter r;
  r.addRule(RuleKind::RuleSet, "https://a.invalid/x/Media.list", "P", false);
  r.addRule(RuleKind::RuleSet, "https://b.invalid/y/Media.list", "P", false);
  r.addRule(RuleKind::RuleSet, "https://a.invalid/x/Media.list", "Q", false);
  // One set per URL: the third rule shares the first one's.
  ASSERT_EQ(r.remoteSets().size(), 2u);
  EXPECT_EQ(r.remoteSets()[0].name, "Media");
  EXPECT_EQ(r.describeRules()[2].ruleSetName, "Media");
  const std::string& other = r.remoteSets()[1].name;
  ASSERT_EQ(other.size(), 14u);
  EXPECT_EQ(other.substr(0, 6), "Media-");
  EXPECT_EQ(other.find_first_not_of("0123456789abcdef", 6), std::string::npos);
}

TEST(RuleSetNames, FailedLogicRuleLeavesNoRemoteSet) {
  ConfigDiagnostics diag;
  RuleRouter r;
  r.addRule(RuleKind::And, "((DOMAIN,a),(RULE-SET,https://h.invalid/S.list),(DEST-PORT,x))", "P", false);
  EXPECT_EQ(r.ruleCount(), 0u);
  EXPECT_TRUE(r.remoteSets().empty());
  EXPECT_FALSE(r.findRuleSet("S"));
  // The name is free again for the next rule.
  r.addRule(RuleKind::RuleSet, "https://other.invalid/S.list", "P", false);
  ASSERT_EQ(r.remoteSets().size(), 1u);
  EXPECT_EQ(r.remoteSets()[0].name, "S");

  // A dropped rule naming a known URL leaves no path behind in its set, not
  // even one that the next rule's sub-rule would take.
  r.addRule(RuleKind::And, "((RULE-SET,https://other.invalid/S.list),(DEST-PORT,x))", "Q", false);
  r.addRule(RuleKind::And, "((RULE-SET,https://other.invalid/T.list),(DEST-PORT,80))", "T", false);
  ASSERT_EQ(r.ruleCount(), 2u);
  auto set = std::make_unique<RuleSet>();
  set->loadText("S", "DOMAIN,s.test\n");
  EXPECT_TRUE(r.installRemoteSet(0, std::move(set)));
  EXPECT_EQ(r.ruleSetAt(1), nullptr);
  EXPECT_EQ(r.rules()[1].children[0].ruleSet, nullptr);
}

TEST(RuleSetNames, NestedRemoteSetIsInstalledByPath) {
  RuleRouter r;
  r.addRule(RuleKind::Domain, "first.test", "A", false);
  r.addRule(RuleKind::Or, "((DOMAIN,x.test),(AND,((DEST-PORT,443),(RULE-SET,https://h.invalid/Deep.list))))", "DEEP",
            false);
  ASSERT_EQ(r.remoteSets().size(), 1u);
  auto found = r.findRuleSet("Deep");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, nullptr);  // known, still downloading
  EXPECT_EQ(r.ruleSetAt(0), nullptr);

  auto set = std::make_unique<RuleSet>();
  set->loadText("Deep", "DOMAIN-SUFFIX,deep.test\n");
  EXPECT_TRUE(r.installRemoteSet(0, std::move(set)));
  ASSERT_NE(r.ruleSetAt(0), nullptr);
  EXPECT_EQ(*r.findRuleSet("https://h.invalid/Deep.list"), r.ruleSetAt(0));

  Router::MatchInfo info;
  EXPECT_EQ(r.match(Endpoint::fromHost("a.DEEP.test", 443), "", &info, {}), "DEEP");
  EXPECT_EQ(r.match(Endpoint::fromHost("a.deep.test", 80), "", nullptr, {}), "DIRECT");

  // An empty download detaches the old set; an unknown index is refused.
  EXPECT_FALSE(r.installRemoteSet(0, std::make_unique<RuleSet>()));
  EXPECT_EQ(r.ruleSetAt(0), nullptr);
  EXPECT_FALSE(r.installRemoteSet(1, std::make_unique<RuleSet>()));
  EXPECT_FALSE(r.findRuleSet("nothing"));
}

TEST(RuleRouterFlags, HttpRulesFlagFollowsKeptRules) {
  ConfigDiagnostics diag;
  RuleRouter r;
  r.addRule(RuleKind::And, "((URL-REGEX,x),(DEST-PORT,bad))", "P", false);
  EXPECT_FALSE(r.hasHttpRules());
  r.addRule(RuleKind::UserAgent, "curl*", "P", false);
  EXPECT_TRUE(r.hasHttpRules());
}

}  // namespace
}  // namespace quor
