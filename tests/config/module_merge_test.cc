#include "config/module_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/load_profile.h"
#include "config/module_store.h"
#include "config/profile_loader.h"
#include <sys/stat.h>
#include <unistd.h>

namespace quor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

ModuleProfile profileOf(std::string_view text) {
  ModuleProfile p;
  static_cast<Config&>(p) = parseProfile(text).take();
  return p;
}

// Applies the modules in order; fails the test on the first error.
ModuleProfile merged(std::string_view profileText, const std::vector<std::string>& modules) {
  ModuleProfile p = profileOf(profileText);
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string err = applyModule(p, "/m/mod" + std::to_string(i + 1) + ".modules", modules[i]);
    EXPECT_EQ(err, "") << "module " << i + 1;
  }
  p.computeFinalValues();
  return p;
}

std::string firstError(std::string_view moduleText) {
  ModuleProfile p;
  return applyModule(p, "/m/x.modules", moduleText);
}

TEST(ModuleMerge, ErrorsNameFileLineAndSection) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"#!name=n\n# c\n[Proxy]\n", "/m/x.modules:3 unsupported module section [Proxy]"},
      {"[ ]\n", "/m/x.modules:1 unsupported module section []"},
      {"[general]\n", "/m/x.modules:1 unsupported module section [general]"},
      {"dns-server = 1.1.1.1\n", "/m/x.modules:1 [] expected a module section"},
      {"plain line\n", "/m/x.modules:1 [] expected key = value"},
      {"= v\n", "/m/x.modules:1 [] missing key"},
      {"[General]\ndns-server = %APPEND%\n", "/m/x.modules:2 [General] invalid module operator for dns-server"},
      {"[General]\nmode = %APPEND% global\n", "/m/x.modules:2 [General] invalid module operator for mode"},
      {"[General]\ndns-server = %REPLACE% 1.1.1.1\n", "/m/x.modules:2 [General] invalid module operator for dns-server"},
      {"[General]\nsocks-listen = 127.0.0.1:1\n", "/m/x.modules:2 [General] unsupported module key: socks-listen"},
      {"[General]\nloglevel = warning\n", "/m/x.modules:2 [General] invalid loglevel"},
      {"[General]\nsniff = yes\n", "/m/x.modules:2 [General] invalid boolean for sniff"},
      {"[General]\nmode = Global\n", "/m/x.modules:2 [General] invalid mode"},
      {"[General]\nnovalue\n", "/m/x.modules:2 [General] expected key = value"},
      {"[MITM]\nskip-server-cert-verify = true\n", "/m/x.modules:2 [MITM] unsupported module key: skip-server-cert-verify"},
      {"[MITM]\n = a.com\n", "/m/x.modules:2 [MITM] missing key"},
      {"[Rule]\nFINAL,DIRECT\n", "/m/x.modules:2 [Rule] FINAL belongs in the main profile"},
      {"[Rule]\nDOMAIN,a.com\n", "/m/x.modules:2 [Rule] invalid rule or missing policy"},
      {"[Rule]\nDOMAIN\n", "/m/x.modules:2 [Rule] invalid rule or missing policy"},
      {"[DNS Rule]\nFinal,g\n", "/m/x.modules:2 [DNS Rule] FINAL belongs in the main profile"},
      {"[DNS Rule]\nDOMAIN,a.com\n", "/m/x.modules:2 [DNS Rule] expected DNS rule type, value and target group"},
      {"[DNS Rule]\nDOMAIN,a.com,g,extra\n", "/m/x.modules:2 [DNS Rule] expected DNS rule type, value and target group"},
      {"[DNS Server]\ndefault = 1.1.1.1\n", "/m/x.modules:2 [DNS Server] default is a reserved DNS server group"},
      {"[DNS Server]\ng =\n", "/m/x.modules:2 [DNS Server] missing DNS upstream"},
      {"[Host]\na.com\n", "/m/x.modules:2 [Host] expected key = value"},
      {"[Script]\ns = type=cron\ns = type=cron\n", "/m/x.modules:3 [Script] duplicate script name"},
      // A continued line reports its first physical line.
      {"[Rule]\n\nDOMAIN,\\\n  a.com\n", "/m/x.modules:3 [Rule] invalid rule or missing policy"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstError(c.text), c.expected) << c.text;
}

TEST(ModuleMerge, MetadataCommentsAndHeadsRecordNothing) {
  ModuleProfile p = profileOf("[Rule]\nDOMAIN,p.com,DIRECT\n");
  EXPECT_EQ(applyModule(p, "/m/a.modules", "#!quor-web-source=https://h\n#!name=x\n;c\n[Rule]\n[MITM]\n"), "");
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.rules.size(), 1u);
  EXPECT_FALSE(p.mitm.present);  // a module's own [MITM] head does not count

  // A ';' inside quotes is content, not a comment.
  EXPECT_EQ(applyModule(p, "/m/b.modules", "[Host]\nq.com = \"1.2.3.4;x\" ; note\n"), "");
  ASSERT_EQ(p.hosts.size(), 1u);
  EXPECT_EQ(p.hosts[0].second, "1.2.3.4;x");
}

TEST(ModuleMerge, GeneralListOperatorsAndReplacement) {
  struct Case {
    std::vector<std::string> modules;
    Strings dnsServer;
    std::vector<bool> effective;
    std::string finalValue;  // of the first entry
  } cases[] = {
      {{"[General]\ndns-server = %APPEND% 2.2.2.2, 3.3.3.3\n"}, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}, {true}, "1.1.1.1, 2.2.2.2, 3.3.3.3"},
      {{"[General]\ndns-server = %INSERT% 2.2.2.2, 3.3.3.3\n"}, {"2.2.2.2", "3.3.3.3", "1.1.1.1"}, {true}, "2.2.2.2, 3.3.3.3, 1.1.1.1"},
      // Operators add to earlier lines; both stay effective. Duplicates are kept.
      {{"[General]\ndns-server = %APPEND% 1.1.1.1\n", "[General]\ndns-server = %INSERT%\t9.9.9.9\n"},
       {"9.9.9.9", "1.1.1.1", "1.1.1.1"}, {true, true}, "9.9.9.9, 1.1.1.1, 1.1.1.1"},
      // A plain value replaces the whole list and supersedes earlier lines.
      {{"[General]\ndns-server = %APPEND% 2.2.2.2\n", "[General]\ndns-server = 8.8.8.8, 8.8.4.4\n"},
       {"8.8.8.8", "8.8.4.4"}, {false, true}, ""},
  };
  for (const auto& c : cases) {
    ModuleProfile p = merged("[General]\ndns-server = 1.1.1.1\n", c.modules);
    EXPECT_EQ(p.general.dnsServer, c.dnsServer);
    ASSERT_EQ(p.entries.size(), c.effective.size());
    for (size_t i = 0; i < c.effective.size(); ++i) EXPECT_EQ(p.entries[i].effective, c.effective[i]) << i;
    if (c.effective[0]) {
      EXPECT_EQ(p.entries[0].finalValue, c.finalValue);
    } else {
      EXPECT_FALSE(p.entries[0].finalValue.has_value());
      EXPECT_EQ(p.entries.back().finalValue, "8.8.8.8, 8.8.4.4");
    }
  }
}

TEST(ModuleMerge, GeneralScalarsAndDohAlias) {
  ModuleProfile p = merged("[General]\nencrypted-dns-server = https://a/dns-query\nmode = rule\n",
                           {"[General]\ndoh-server = %APPEND% https://b/dns-query\nmode = direct\n"
                            "sniff = 0\nloglevel = debug\ndns-bootstrap = 1.1.1.1\nalways-real-ip = *.lan\n"});
  EXPECT_EQ(p.general.encryptedDnsServer, (Strings{"https://a/dns-query", "https://b/dns-query"}));
  EXPECT_EQ(p.general.mode, GeneralCfg::kModeDirect);
  EXPECT_FALSE(p.general.sniff);
  EXPECT_EQ(p.general.logLevel, LogLevel::Debug);
  EXPECT_EQ(p.general.dnsBootstrap, "1.1.1.1");
  EXPECT_EQ(p.general.alwaysRealIp, Strings{"*.lan"});
  ASSERT_EQ(p.entries.size(), 6u);
  EXPECT_EQ(p.entries[0].key, "encrypted-dns-server");
  EXPECT_EQ(p.entries[0].finalValue, "https://a/dns-query, https://b/dns-query");
  EXPECT_EQ(p.entries[1].finalValue, "direct");
  EXPECT_EQ(p.entries[5].finalValue, "*.lan");
}

TEST(ModuleMerge, MitmHostnameOperators) {
  struct Case {
    std::string profile, module, hostname;
  } cases[] = {
      {"", "[MITM]\nhostname = %APPEND% a.com\n", "a.com"},
      {"[MITM]\nhostname = x.com\n", "[MITM]\nhostname = %APPEND% \"a.com\"\n", "x.com, a.com"},
      {"[MITM]\nhostname = x.com\n", "[MITM]\nhostname = %INSERT% a.com, b.com\n", "a.com, b.com, x.com"},
      {"[MITM]\nhostname = x.com\n", "[MITM]\nhostname = a.com\n", "a.com"},
  };
  for (const auto& c : cases) {
    ModuleProfile p = merged(c.profile, {c.module});
    EXPECT_EQ(p.mitm.hostname, c.hostname) << c.module;
    EXPECT_TRUE(p.mitm.present);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].finalValue, c.hostname);
  }
}

TEST(ModuleMerge, ListsGoInFrontLastModuleFirst) {
  ModuleProfile p = merged(
      "[Rule]\nDOMAIN,p.com,DIRECT\nFINAL,DIRECT\n[DNS Rule]\nDOMAIN,p.com,default\n"
      "[URL Rewrite]\n^http://p p-rw 302\n[Body Rewrite]\nhttp-response p b c\n",
      {"[Rule]\nDOMAIN,a.com,REJECT\nDOMAIN-SUFFIX,a2.com,DIRECT,no-resolve\n[DNS Rule]\nDOMAIN,a.com,default\n"
       "[URL Rewrite]\n^http://a a-rw 302\n",
       "[Rule]\nDOMAIN,b.com,REJECT\n[Body Rewrite]\nhttp-response b b c\n"});
  Strings values;
  for (const auto& r : p.rules) values.push_back(r.value);
  EXPECT_EQ(values, (Strings{"b.com", "a.com", "a2.com", "p.com", ""}));
  EXPECT_TRUE(p.rules[2].noResolve);
  ASSERT_EQ(p.dnsRules.size(), 2u);
  EXPECT_EQ(p.dnsRules[0].value, "a.com");
  EXPECT_EQ(p.mitm.urlRewriteLines, (Strings{"^http://a a-rw 302", "^http://p p-rw 302"}));
  EXPECT_EQ(p.mitm.bodyRewriteLines, (Strings{"http-response b b c", "http-response p b c"}));

  // Rule entries carry their parsed rule and no final value; DNS rule keys are the kind.
  ASSERT_EQ(p.entries.size(), 6u);
  EXPECT_EQ(p.entries[0].location.toString(), "/m/mod1.modules:2 [Rule]");
  ASSERT_TRUE(p.entries[0].rule.has_value());
  EXPECT_EQ(p.entries[0].rule->policy, "REJECT");
  EXPECT_EQ(p.entries[0].key, "");
  EXPECT_FALSE(p.entries[0].finalValue.has_value());
  EXPECT_EQ(p.entries[2].key, "DOMAIN");
  EXPECT_FALSE(p.entries[2].finalValue.has_value());
  EXPECT_EQ(p.entries[3].value, "^http://a a-rw 302");
  EXPECT_EQ(p.entries[3].finalValue, std::nullopt);  // no key
}

TEST(ModuleMerge, HostsByLowerCaseNameLastModuleWins) {
  ModuleProfile p = merged("[Host]\nApp.Example = 10.0.0.1\nother.com = 10.0.0.9\n",
                           {"[Host]\napp.example = 10.0.0.2\nAPP.example = \"10.0.0.3\"\n",
                            "[Host]\nAPP.EXAMPLE = 10.0.0.4\n"});
  EXPECT_EQ(p.hosts, (std::vector<std::pair<std::string, std::string>>{
                         {"app.example", "10.0.0.4"}, {"other.com", "10.0.0.9"}}));
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_FALSE(p.entries[0].effective);
  EXPECT_FALSE(p.entries[1].effective);
  EXPECT_TRUE(p.entries[2].effective);
  EXPECT_EQ(p.entries[2].key, "app.example");
  EXPECT_EQ(p.entries[2].finalValue, "10.0.0.4");
  EXPECT_FALSE(p.entries[1].finalValue.has_value());
}

TEST(ModuleMerge, ScriptsReplaceProfileLinesAndRecordTheirFolder) {
  ModuleProfile p = merged("[Script]\nkeep = type=cron,script-path=k.js\nswap = type=cron,script-path=old.js\n",
                           {"[Script]\nswap = type=cron,script-path=new.js\n"});
  EXPECT_EQ(p.mitm.scriptLines,
            (Strings{"swap = type=cron,script-path=new.js", "keep = type=cron,script-path=k.js"}));
  EXPECT_EQ(p.mitm.scriptBaseDirs.at("swap"), "/m");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].key, "swap");
  EXPECT_EQ(p.entries[0].finalValue, "swap = type=cron,script-path=new.js");
}

TEST(ModuleMerge, DnsServerGroupsReplaceInPlace) {
  ModuleProfile p = merged("[DNS Server]\ng = 1.1.1.1\nh = 2.2.2.2\ng = 3.3.3.3\n",
                           {"[DNS Server]\ng = 9.9.9.9, tcp://9.9.9.10\nnew = 8.8.8.8\n", "[DNS Server]\ng = 7.7.7.7\n"});
  ASSERT_EQ(p.dnsServers.size(), 3u);
  EXPECT_EQ(p.dnsServers[0], (std::pair<std::string, Strings>{"g", {"7.7.7.7"}}));
  EXPECT_EQ(p.dnsServers[1].first, "h");
  EXPECT_EQ(p.dnsServers[2], (std::pair<std::string, Strings>{"new", {"8.8.8.8"}}));
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_FALSE(p.entries[0].effective);
  // Every DNS server entry shows the group as it finally stands, superseded or not.
  EXPECT_EQ(p.entries[0].finalValue, "7.7.7.7");
  EXPECT_EQ(p.entries[1].finalValue, "8.8.8.8");
  EXPECT_EQ(p.entries[2].finalValue, "7.7.7.7");
}

TEST(ModuleMerge, FailedModuleKeepsAppliedSettingsButMergesNoLists) {
  ModuleProfile p = profileOf("[General]\ndns-server = 1.1.1.1\n");
  EXPECT_NE(applyModule(p, "/m/bad.modules",
                        "[General]\ndns-server = %APPEND% 2.2.2.2\n[Rule]\nDOMAIN,a.com,DIRECT\n[Proxy]\n"),
            "");
  EXPECT_EQ(p.general.dnsServer, (Strings{"1.1.1.1", "2.2.2.2"}));
  EXPECT_TRUE(p.rules.empty());
  EXPECT_EQ(p.entries.size(), 2u);
}

// Everything a merge leaves behind, one item a line, for comparing whole
// results.
std::string dump(const ModuleProfile& p) {
  std::string out;
  auto list = [](const Strings& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : "|") + i;
    return s;
  };
  for (const auto& e : p.entries)
    out += e.location.toString() + " " + e.key + "=" + e.value + (e.effective ? " on" : " off") +
           (e.finalValue ? " -> " + *e.finalValue : "") + "\n";
  for (const auto& [name, ip] : p.hosts) out += "host " + name + " " + ip + "\n";
  for (const auto& [name, servers] : p.dnsServers) out += "group " + name + " " + list(servers) + "\n";
  for (const auto& r : p.rules) out += "rule " + r.kind + "," + r.value + "," + r.policy + "\n";
  for (const auto& l : p.recordedLines)
    out += "recorded " + l.location.toString() + " " + l.policy + l.serverName + (l.effective ? " on" : " off") + "\n";
  out += "dns-server " + list(p.general.dnsServer) + "\n";
  out += "encrypted-dns-server " + list(p.general.encryptedDnsServer) + "\n";
  out += "always-real-ip " + list(p.general.alwaysRealIp) + "\n";
  out += "hostname " + p.mitm.hostname + "\n";
  out += "scripts " + list(p.mitm.scriptLines) + "\n";
  out += "mode " + std::to_string(p.general.mode) + "\n";
  return out;
}

struct MergeCase {
  const char* what;
  std::string profile;
  std::vector<std::string> modules;
  std::string expected;  // dump() of the result
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.what; }

class MergeResults : public ::testing::TestWithParam<MergeCase> {};

// Modules that touch the same names, keys and groups as the profile and as
// each other: the order, the superseding and the final values stay exactly
// these, however the merge finds earlier lines.
TEST_P(MergeResults, OverlappingModules) {
  const MergeCase& c = GetParam();
  EXPECT_EQ(dump(merged(c.profile, c.modules)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MergeResults,
    ::testing::Values(
        MergeCase{"hosts",
                  "[Host]\na = 1.1.1.1\nB = 2.2.2.2\nc = 3.3.3.3\n",
                  {"[Host]\nA = 10.0.0.1\nd = 10.0.0.4\na = 10.0.0.11\ne = \"10.0.0.5\"\nd = 10.0.0.40\n",
                   "[Host]\nD = 10.0.0.44\nc = 10.0.0.3\nb = 10.0.0.2\n"},
                  "/m/mod1.modules:2 [Host] a=10.0.0.1 off\n"
                  "/m/mod1.modules:3 [Host] d=10.0.0.4 off\n"
                  "/m/mod1.modules:4 [Host] a=10.0.0.11 on -> 10.0.0.11\n"
                  "/m/mod1.modules:5 [Host] e=\"10.0.0.5\" on -> \"10.0.0.5\"\n"
                  "/m/mod1.modules:6 [Host] d=10.0.0.40 off\n"
                  "/m/mod2.modules:2 [Host] d=10.0.0.44 on -> 10.0.0.44\n"
                  "/m/mod2.modules:3 [Host] c=10.0.0.3 on -> 10.0.0.3\n"
                  "/m/mod2.modules:4 [Host] b=10.0.0.2 on -> 10.0.0.2\n"
                  "host d 10.0.0.44\n"
                  "host c 10.0.0.3\n"
                  "host b 10.0.0.2\n"
                  "host a 10.0.0.11\n"
                  "host e 10.0.0.5\n"
                  "dns-server \n"
                  "encrypted-dns-server \n"
                  "always-real-ip \n"
                  "hostname \n"
                  "scripts \n"
                  "mode 0\n"},
        MergeCase{"dns server groups",
                  "[DNS Server]\ng = 1.1.1.1\nh = 2.2.2.2\ng = 3.3.3.3\n",
                  {"[DNS Server]\ng = 9.9.9.9\nnew = 8.8.8.8\nh = 7.7.7.7\ng = 6.6.6.6\n",
                   "[DNS Server]\nnew = 5.5.5.5\nh = 4.4.4.4, 4.4.4.5\nother = 3.3.3.3\n"},
                  "/m/mod1.modules:2 [DNS Server] g=9.9.9.9 off -> 6.6.6.6\n"
                  "/m/mod1.modules:3 [DNS Server] new=8.8.8.8 off -> 5.5.5.5\n"
                  "/m/mod1.modules:4 [DNS Server] h=7.7.7.7 off -> 4.4.4.4, 4.4.4.5\n"
                  "/m/mod1.modules:5 [DNS Server] g=6.6.6.6 on -> 6.6.6.6\n"
                  "/m/mod2.modules:2 [DNS Server] new=5.5.5.5 on -> 5.5.5.5\n"
                  "/m/mod2.modules:3 [DNS Server] h=4.4.4.4, 4.4.4.5 on -> 4.4.4.4, 4.4.4.5\n"
                  "/m/mod2.modules:4 [DNS Server] other=3.3.3.3 on -> 3.3.3.3\n"
                  "group g 6.6.6.6\n"
                  "group h 4.4.4.4|4.4.4.5\n"
                  "group new 5.5.5.5\n"
                  "group other 3.3.3.3\n"
                  "recorded /m/mod1.modules:2 [DNS Server] g off\n"
                  "recorded /m/mod1.modules:3 [DNS Server] new off\n"
                  "recorded /m/mod1.modules:4 [DNS Server] h off\n"
                  "recorded /m/mod1.modules:5 [DNS Server] g on\n"
                  "recorded /m/mod2.modules:2 [DNS Server] new on\n"
                  "recorded /m/mod2.modules:3 [DNS Server] h on\n"
                  "recorded /m/mod2.modules:4 [DNS Server] other on\n"
                  "dns-server \n"
                  "encrypted-dns-server \n"
                  "always-real-ip \n"
                  "hostname \n"
                  "scripts \n"
                  "mode 0\n"},
        MergeCase{"general lists",
                  "[General]\ndns-server = 1.1.1.1\nalways-real-ip = *.lan\n",
                  {"[General]\ndns-server = %INSERT% 2.2.2.2, 3.3.3.3\ndns-server = %APPEND% 4.4.4.4\n"
                   "dns-server = %INSERT% 5.5.5.5\nalways-real-ip = %APPEND% *.a\nmode = global\n",
                   "[General]\ndns-server = %APPEND% 6.6.6.6\nalways-real-ip = *.b\ndns-server = %INSERT% 7.7.7.7\n"
                   "doh-server = https://x.test/dns-query\nencrypted-dns-server = %INSERT% https://y.test/dns-query\n"
                   "mode = direct\n",
                   "[General]\ndns-server = 8.8.8.8\ndns-server = %INSERT% 9.9.9.9\nalways-real-ip = %INSERT% *.c\n"},
                  "/m/mod1.modules:2 [General] dns-server=%INSERT% 2.2.2.2, 3.3.3.3 off\n"
                  "/m/mod1.modules:3 [General] dns-server=%APPEND% 4.4.4.4 off\n"
                  "/m/mod1.modules:4 [General] dns-server=%INSERT% 5.5.5.5 off\n"
                  "/m/mod1.modules:5 [General] always-real-ip=%APPEND% *.a off\n"
                  "/m/mod1.modules:6 [General] mode=global off\n"
                  "/m/mod2.modules:2 [General] dns-server=%APPEND% 6.6.6.6 off\n"
                  "/m/mod2.modules:3 [General] always-real-ip=*.b on -> *.c, *.b\n"
                  "/m/mod2.modules:4 [General] dns-server=%INSERT% 7.7.7.7 off\n"
                  "/m/mod2.modules:5 [General] encrypted-dns-server=https://x.test/dns-query on -> https://y.test/dns-query, https://x.test/dns-query\n"
                  "/m/mod2.modules:6 [General] encrypted-dns-server=%INSERT% https://y.test/dns-query on -> https://y.test/dns-query, https://x.test/dns-query\n"
                  "/m/mod2.modules:7 [General] mode=direct on -> direct\n"
                  "/m/mod3.modules:2 [General] dns-server=8.8.8.8 on -> 9.9.9.9, 8.8.8.8\n"
                  "/m/mod3.modules:3 [General] dns-server=%INSERT% 9.9.9.9 on -> 9.9.9.9, 8.8.8.8\n"
                  "/m/mod3.modules:4 [General] always-real-ip=%INSERT% *.c on -> *.c, *.b\n"
                  "dns-server 9.9.9.9|8.8.8.8\n"
                  "encrypted-dns-server https://y.test/dns-query|https://x.test/dns-query\n"
                  "always-real-ip *.c|*.b\n"
                  "hostname \n"
                  "scripts \n"
                  "mode 2\n"},
        MergeCase{"mitm hostname",
                  "[MITM]\nhostname = p.test\n",
                  {"[MITM]\nhostname = %INSERT% a.test\nhostname = %APPEND% b.test\nhostname = %INSERT% \"\"\n",
                   "[MITM]\nhostname = c.test\nhostname = %INSERT% d.test\nhostname = %APPEND% e.test\n"},
                  "/m/mod1.modules:2 [MITM] hostname=%INSERT% a.test off\n"
                  "/m/mod1.modules:3 [MITM] hostname=%APPEND% b.test off\n"
                  "/m/mod1.modules:4 [MITM] hostname=%INSERT% \"\" off\n"
                  "/m/mod2.modules:2 [MITM] hostname=c.test on -> d.test, c.test, e.test\n"
                  "/m/mod2.modules:3 [MITM] hostname=%INSERT% d.test on -> d.test, c.test, e.test\n"
                  "/m/mod2.modules:4 [MITM] hostname=%APPEND% e.test on -> d.test, c.test, e.test\n"
                  "dns-server \n"
                  "encrypted-dns-server \n"
                  "always-real-ip \n"
                  "hostname d.test, c.test, e.test\n"
                  "scripts \n"
                  "mode 0\n"},
        MergeCase{"mitm hostname from empty",
                  "",
                  {"[MITM]\nhostname = %INSERT% \"\"\nhostname = %APPEND% x.test\nhostname = %INSERT% y.test\n",
                   "[MITM]\nhostname = %APPEND% \"\"\nhostname = %INSERT% z.test\n"},
                  "/m/mod1.modules:2 [MITM] hostname=%INSERT% \"\" on -> z.test, y.test, x.test, \n"
                  "/m/mod1.modules:3 [MITM] hostname=%APPEND% x.test on -> z.test, y.test, x.test, \n"
                  "/m/mod1.modules:4 [MITM] hostname=%INSERT% y.test on -> z.test, y.test, x.test, \n"
                  "/m/mod2.modules:2 [MITM] hostname=%APPEND% \"\" on -> z.test, y.test, x.test, \n"
                  "/m/mod2.modules:3 [MITM] hostname=%INSERT% z.test on -> z.test, y.test, x.test, \n"
                  "dns-server \n"
                  "encrypted-dns-server \n"
                  "always-real-ip \n"
                  "hostname z.test, y.test, x.test, \n"
                  "scripts \n"
                  "mode 0\n"},
        MergeCase{"scripts, rules and dns rules",
                  "[Rule]\nDOMAIN,p.test,DIRECT\nFINAL,DIRECT\n[Script]\ns1 = type=cron,script-path=p1.js\n"
                  "s2 = type=cron,script-path=p2.js\n",
                  {"[Script]\ns2 = type=cron,script-path=m2.js\ns3 = type=cron,script-path=m3.js\n[Rule]\n"
                   "DOMAIN,m1.test,REJECT\n[DNS Rule]\nDOMAIN,d.test,g\n[Host]\nx = 1.2.3.4\n",
                   "[Rule]\nDOMAIN,m2.test,DIRECT\n[Script]\ns3 = type=cron,script-path=n3.js\ns1 = type=cron,script-path=n1.js\n"
                   "[DNS Rule]\nDOMAIN,d.test,h\n[Host]\nX = 4.3.2.1\n"},
                  "/m/mod1.modules:2 [Script] s2=s2 = type=cron,script-path=m2.js on -> s2 = type=cron,script-path=m2.js\n"
                  "/m/mod1.modules:3 [Script] s3=s3 = type=cron,script-path=m3.js off\n"
                  "/m/mod1.modules:5 [Rule] =DOMAIN,m1.test,REJECT on\n"
                  "/m/mod1.modules:7 [DNS Rule] DOMAIN=DOMAIN,d.test,g on\n"
                  "/m/mod1.modules:9 [Host] x=1.2.3.4 off\n"
                  "/m/mod2.modules:2 [Rule] =DOMAIN,m2.test,DIRECT on\n"
                  "/m/mod2.modules:4 [Script] s3=s3 = type=cron,script-path=n3.js on -> s3 = type=cron,script-path=n3.js\n"
                  "/m/mod2.modules:5 [Script] s1=s1 = type=cron,script-path=n1.js on -> s1 = type=cron,script-path=n1.js\n"
                  "/m/mod2.modules:7 [DNS Rule] DOMAIN=DOMAIN,d.test,h on\n"
                  "/m/mod2.modules:9 [Host] x=4.3.2.1 on -> 4.3.2.1\n"
                  "host x 4.3.2.1\n"
                  "rule DOMAIN,m2.test,DIRECT\n"
                  "rule DOMAIN,m1.test,REJECT\n"
                  "rule DOMAIN,p.test,DIRECT\n"
                  "rule FINAL,,DIRECT\n"
                  "recorded :2 [Rule] DIRECT on\n"
                  "recorded :3 [Rule] DIRECT on\n"
                  "recorded /m/mod1.modules:5 [Rule] REJECT on\n"
                  "recorded /m/mod2.modules:2 [Rule] DIRECT on\n"
                  "dns-server \n"
                  "encrypted-dns-server \n"
                  "always-real-ip \n"
                  "hostname \n"
                  "scripts s3 = type=cron,script-path=n3.js|s1 = type=cron,script-path=n1.js|s2 = type=cron,script-path=m2.js\n"
                  "mode 0\n"}));

// Each line finds the lines it replaces without scanning all earlier ones:
// 200,000 module lines, and 100,000 list operator lines, merge (no time is
// asserted: the scan over every earlier entry took hours here).
TEST(ModuleMerge, LargeModulesMerge) {
  std::string hosts = "[Host]\n", servers = "[DNS Server]\n", scripts = "[Script]\n";
  for (int i = 0; i < 120000; ++i)
    hosts += (i % 2 ? "H" : "h") + std::to_string(i % 80000) + ".test = 10.0.0." + std::to_string(i % 250) + "\n";
  for (int i = 0; i < 40000; ++i) servers += "g" + std::to_string(i % 20000) + " = 10.1.0." + std::to_string(i % 250) + "\n";
  for (int i = 0; i < 40000; ++i) scripts += "s" + std::to_string(i) + " = type=cron,script-path=s.js\n";
  ModuleProfile p = merged("[Host]\nh5.test = 1.1.1.1\nkeep.test = 2.2.2.2\n[DNS Server]\ng7 = 9.9.9.9\n",
                           {hosts + servers + scripts});
  ASSERT_EQ(p.entries.size(), 200000u);
  ASSERT_EQ(p.hosts.size(), 80001u);
  // Hosts stand in the order of the last line of each name.
  EXPECT_EQ(p.hosts[0], (std::pair<std::string, std::string>{"h40000.test", "10.0.0.0"}));
  EXPECT_EQ(p.hosts[40000], (std::pair<std::string, std::string>{"h0.test", "10.0.0.0"}));
  EXPECT_EQ(p.hosts.back().first, "keep.test");
  ASSERT_EQ(p.dnsServers.size(), 20000u);
  // The profile's group keeps its place and takes the module's last servers.
  EXPECT_EQ(p.dnsServers[0], (std::pair<std::string, Strings>{"g7", {"10.1.0.7"}}));
  EXPECT_EQ(p.dnsServers[1].first, "g0");
  size_t effective = 0;
  for (const auto& e : p.entries) effective += e.effective;
  EXPECT_EQ(effective, 80000u + 20000u + 40000u);
  EXPECT_FALSE(p.entries[0].effective);
  EXPECT_TRUE(p.entries[119999].effective);
  EXPECT_EQ(p.entries[120007].finalValue, "10.1.0.7");

  std::string ops = "[General]\n", names = "[MITM]\n";
  for (int i = 0; i < 50000; ++i) {
    ops += "dns-server = " + std::string(i % 2 ? "%APPEND% b" : "%INSERT% a") + std::to_string(i) + "\n";
    names += "hostname = " + std::string(i % 2 ? "%APPEND% b" : "%INSERT% a") + std::to_string(i) + ".test\n";
  }
  ModuleProfile q = profileOf("[General]\ndns-server = 1.1.1.1\n[MITM]\nhostname = p.test\n");
  ASSERT_EQ(applyModule(q, "/m/ops.modules", ops + names), "");
  ASSERT_EQ(q.general.dnsServer.size(), 50001u);
  EXPECT_EQ(q.general.dnsServer.front(), "a49998");
  EXPECT_EQ(q.general.dnsServer[24999], "a0");
  EXPECT_EQ(q.general.dnsServer[25000], "1.1.1.1");
  EXPECT_EQ(q.general.dnsServer.back(), "b49999");
  EXPECT_EQ(q.mitm.hostname.rfind("a49998.test, a49996.test, ", 0), 0u);
  EXPECT_NE(q.mitm.hostname.find(", a0.test, p.test, b1.test, "), std::string::npos);
  EXPECT_TRUE(q.mitm.hostname.ends_with(", b49999.test"));

  // Each effective line of a list key shows the whole final list: one copy,
  // shared, not one per line.
  q.computeFinalValues();
  const std::string* list = nullptr;
  size_t sharing = 0;
  for (const auto& e : q.entries) {
    if (e.location.section != "General" || !e.effective) continue;
    if (!list) list = e.finalValue.shared().get();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(e.finalValue.shared().get(), list);
    ++sharing;
  }
  EXPECT_GT(sharing, 1u);
  EXPECT_TRUE(list && list->ends_with(", b49999"));
}

class LoadProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    profile_ = root_ + "/main.conf";
    fs::create_directories(root_ + "/modules");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  std::string root_, profile_;
};

TEST_F(LoadProfileTest, AppliesEnabledModulesInListOrder) {
  write(profile_, "[General]\ndns-server = 1.1.1.1\n[Rule]\nFINAL,DIRECT\n");
  write(root_ + "/modules/a.modules", "[General]\ndns-server = %APPEND% 2.2.2.2\n[Rule]\nDOMAIN,a.com,DIRECT\n");
  write(root_ + "/modules/b.modules", "[Rule]\nDOMAIN,b.com,DIRECT\n");
  write(root_ + "/modules/unused.modules", "[Rule]\nDOMAIN,u.com,DIRECT\n");
  write(moduleListPathOf(profile_), "b.modules\na.modules\n");

  ModuleProfile p;
  loadProfile(p, profile_);
  ASSERT_EQ(p.message, "");
  EXPECT_EQ(p.enabledModules, (Strings{"b.modules", "a.modules"}));
  ASSERT_EQ(p.rules.size(), 3u);
  EXPECT_EQ(p.rules[0].value, "a.com");
  EXPECT_EQ(p.rules[1].value, "b.com");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].location.file, root_ + "/modules/b.modules");
  EXPECT_EQ(p.entries[1].finalValue, "1.1.1.1, 2.2.2.2");

  // A given text and module list replace the file and the list file.
  loadProfile(p, profile_, std::string_view("[Rule]\nFINAL,REJECT\n"), Strings{});
  EXPECT_EQ(p.message, "");
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].policy, "REJECT");
  EXPECT_TRUE(p.entries.empty());
}

TEST_F(LoadProfileTest, RecordsTheRuleLinesOfProfileAndModulesWithTheirPlace) {
  write(profile_,
        "[DNS Server]\ng = tcp://1.1.1.1, via=Gone\n[Rule]\n# note\nDOMAIN,a.com,Proxy\n"
        "AND,((DOMAIN,b.com),(DEST-PORT,443)),Group\nDOMAIN,no-policy.com\nFINAL,Proxy\n");
  write(root_ + "/modules/a.modules", "[DNS Server]\ng = 9.9.9.9, via=Up\n[Rule]\nDOMAIN,m.com,Mod\n");
  write(root_ + "/modules/b.modules", "[DNS Server]\ng = 8.8.8.8\nh = 7.7.7.7\n");
  write(moduleListPathOf(profile_), "a.modules\nb.modules\n");
  ModuleProfile p;
  loadProfile(p, profile_);
  ASSERT_EQ(p.message, "");
  std::vector<std::string> seen;
  for (const RecordedProfileLine& r : p.recordedLines)
    seen.push_back(r.location.toString() + " " + r.policy + "|" + r.serverName + (r.effective ? "" : " (superseded)"));
  const std::string a = root_ + "/modules/a.modules", b = root_ + "/modules/b.modules";
  // The profile's own [DNS Server] lines are not recorded: a missing via= there only warns.
  EXPECT_EQ(seen, (Strings{
                      profile_ + ":5 [Rule] Proxy|",
                      profile_ + ":6 [Rule] Group|",
                      profile_ + ":7 [Rule] |",
                      profile_ + ":8 [Rule] Proxy|",
                      a + ":2 [DNS Server] |g (superseded)",
                      a + ":4 [Rule] Mod|",
                      b + ":2 [DNS Server] |g",
                      b + ":3 [DNS Server] |h",
                  }));
  // A given text is recorded under the profile's path too.
  loadProfile(p, profile_, std::string_view("[Rule]\nFINAL,Elsewhere\n"), Strings{});
  ASSERT_EQ(p.recordedLines.size(), 1u);
  EXPECT_EQ(p.recordedLines[0].location.toString(), profile_ + ":2 [Rule]");
  EXPECT_EQ(p.recordedLines[0].policy, "Elsewhere");
}

TEST_F(LoadProfileTest, Failures) {
  write(profile_, "[Rule]\nFINAL,DIRECT\n");
  write(root_ + "/modules/a.modules", "[Rule]\nDOMAIN,a.com,DIRECT\n");
  write(root_ + "/modules/bad.modules", "[Rule]\nFINAL,DIRECT\n");
  ModuleProfile p;

  loadProfile(p, root_ + "/absent.conf");
  EXPECT_EQ(p.message, "cannot read or parse profile: " + root_ + "/absent.conf");

  loadProfile(p, profile_, std::nullopt, Strings{"a.modules", "a.modules"});
  EXPECT_EQ(p.message, "invalid or duplicate module filename: a.modules");
  EXPECT_EQ(p.rules.size(), 2u);  // applied once before the duplicate

  loadProfile(p, profile_, std::nullopt, Strings{"gone.modules"});
  EXPECT_EQ(p.message, "cannot read enabled module: " + root_ + "/modules/gone.modules");

  loadProfile(p, profile_, std::nullopt, Strings{"bad.modules"});
  EXPECT_EQ(p.message, root_ + "/modules/bad.modules:2 [Rule] FINAL belongs in the main profile");

  write(moduleListPathOf(profile_), "a.modules\n../x.modules\n");
  loadProfile(p, profile_);
  EXPECT_EQ(p.message, moduleListPathOf(profile_) + ":2 invalid or duplicate module filename: ../x.modules");
}

// A file over its reader's limit is refused by its size at once (a sparse
// 2 GiB profile is never read), and one that is not a regular file is never
// opened: the open of a FIFO would wait for a writer.
TEST_F(LoadProfileTest, RefusesHugeAndNonRegularFilesAtOnce) {
  const std::string text = "[Rule]\nFINAL,DIRECT\n", moduleText = "[Rule]\nDOMAIN,a.com,DIRECT\n";
  const std::string module = root_ + "/modules/a.modules", list = moduleListPathOf(profile_);
  auto sparse = [](const std::string& path, const std::string& head, uint64_t size) {
    std::ofstream(path, std::ios::binary) << head;
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
  };
  struct Case {
    std::string file;  // made over its limit, then a FIFO
    uint64_t limit;
    std::string tooLarge, fifo;
  } cases[] = {
      {profile_, kMaxProfileBytes, "profile is larger than 8388608 bytes, not read: " + profile_,
       "profile is not a regular file, not read: " + profile_},
      {list, kMaxModuleListBytes, "module list is larger than 131072 bytes, not read: " + list,
       "module list is not a regular file, not read: " + list},
      {module, kMaxModuleBytes, "enabled module is larger than 8388608 bytes, not read: " + module,
       "cannot read enabled module: " + module},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.file);
    write(profile_, text);
    write(list, "a.modules\n");
    write(module, moduleText);
    ModuleProfile p;
    loadProfile(p, profile_);
    ASSERT_EQ(p.message, "");

    const std::string head = tc.file == list ? "a.modules\n" : tc.file == module ? moduleText : text;
    sparse(tc.file, head, tc.limit);  // at the limit: read
    loadProfile(p, profile_);
    if (tc.file == profile_) {
      EXPECT_EQ(p.message, "");  // NULs are no module or list line
    }
    EXPECT_EQ(p.message.find("larger than"), std::string::npos) << p.message;
    sparse(tc.file, head, uint64_t(2) << 30);
    loadProfile(p, profile_);
    EXPECT_EQ(p.message, tc.tooLarge);

    fs::remove(tc.file);
    ASSERT_EQ(::mkfifo(tc.file.c_str(), 0600), 0);
    loadProfile(p, profile_);  // returns: nothing waits for a writer
    EXPECT_EQ(p.message, tc.fifo);
    fs::remove(tc.file);
  }
}

}  // namespace
}  // namespace quor
