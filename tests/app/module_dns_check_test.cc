#include "app/module_dns_check.h"

#include <gtest/gtest.h>

#include <utility>

#include "config/module_merge.h"
#include "config/profile_loader.h"

namespace quor::app {
namespace {

const std::string kNotIp =
    " is not an IP (UDP/TCP upstreams require a plain IP, e.g. 223.5.5.5 or tcp://223.5.5.5; "
    "for encrypted DNS use an https:// DoH URL), skipped";

// The profile with one module applied at /m/dns.modules.
ModuleProfile withModule(std::string_view profile, std::string_view module) {
  ModuleProfile p;
  static_cast<Config&>(p) = parseProfile(profile).take();
  EXPECT_EQ(applyModule(p, "/m/dns.modules", module), "");
  return p;
}

TEST(ModuleDns, GroupsAndRulesAddedByModules) {
  const std::string rules =
      "[Rule]\nRULE-SET,https://127.0.0.1/lists/Stream-Media.list?v=2,DIRECT\n"
      "AND,((DOMAIN,x.com),(RULE-SET,http://127.0.0.1/inner.txt)),DIRECT\n"
      "RULE-SET,/nonexistent/local.list,DIRECT\n";
  struct Case {
    std::string profile, module, expected;
  } cases[] = {
      {"", "[DNS Server]\ng = 127.0.0.1, via=Proxy\n[DNS Rule]\nDOMAIN-SUFFIX,a.com,g\n", ""},
      {"", "[DNS Server]\ng = tls://127.0.0.1\n",
       "/m/dns.modules:2 [DNS Server] DNS upstream 'tls://127.0.0.1': DoT / DoQ / DoH3 are not supported yet (use https:// DoH), skipped"},
      {"", "[DNS Server]\ng = dns.example\n", "/m/dns.modules:2 [DNS Server] g 'dns.example'" + kNotIp},
      {"", "[DNS Server]\ng = via=Proxy\n", "/m/dns.modules:2 [DNS Server] missing DNS upstream"},
      {"", "[DNS Server]\ng = 127.0.0.1, via=\n", "/m/dns.modules:2 [DNS Server] missing via outbound"},
      // Only the effective line of a group is checked.
      {"", "[DNS Server]\ng = tls://127.0.0.1\ng = 127.0.0.1\n", ""},
      {"", "[DNS Rule]\nDOMAIN,a.com,nowhere\n", "/m/dns.modules:2 [DNS Rule] unknown DNS server group: nowhere"},
      {"[DNS Server]\nbroken = dns.example\n", "[DNS Rule]\nDOMAIN,a.com,broken\n",
       "/m/dns.modules:2 [DNS Rule] unknown DNS server group: broken"},
      {"[DNS Server]\nok = 127.0.0.1\n", "[DNS Rule]\ndomain-keyword,a,ok\nDOMAIN,a.com,default\n", ""},
      {"", "[DNS Rule]\nIP-CIDR,10.0.0.0/8,default\n", "/m/dns.modules:2 [DNS Rule] unsupported DNS rule: IP-CIDR"},
      {"", "[DNS Rule]\nRULE-SET,Missing,default\n", "/m/dns.modules:2 [DNS Rule] unknown DNS rule set: Missing"},
      {rules, "[DNS Rule]\nRULE-SET,Stream-Media,default\nRULE-SET,inner,default\nrule-set,lan,default\n"
              "RULE-SET,https://127.0.0.1/lists/Stream-Media.list?v=2,default\n", ""},
      {rules, "[DNS Rule]\nRULE-SET,local,default\n", "/m/dns.modules:2 [DNS Rule] unknown DNS rule set: local"},
  };
  for (const auto& c : cases) {
    ModuleProfile p = withModule(c.profile, c.module);
    EXPECT_EQ(validateModuleDns(p), c.expected) << c.module;
  }
}

TEST(ModuleDns, ProfileOwnDnsLinesAreNotChecked) {
  ModuleProfile p = withModule("[DNS Server]\nbad = tls://127.0.0.1\n[DNS Rule]\nIP-CIDR,1.0.0.0/8,nowhere\n",
                               "[Rule]\nDOMAIN,a.com,DIRECT\n");
  EXPECT_EQ(validateModuleDns(p), "");
}

TEST(ModuleDns, RuleSetNamesComeFromTheRouter) {
  // Two sources with one base name: the second is known by its URL and by the
  // hashed name the router gives it; a nested set by its base name.
  const char* rules =
      "[Rule]\nRULE-SET,https://a.invalid/x.list,DIRECT\nRULE-SET,https://b.invalid/x.list,DIRECT\n"
      "OR,((NOT,((RULE-SET,https://c.invalid/deep.list))),(DOMAIN,a.test)),DIRECT\n";
  for (auto [name, known] : {std::pair{"x", true}, {"https://b.invalid/x.list", true}, {"deep", true}, {"y", false}}) {
    std::string module = std::string("[DNS Server]\ng = 127.0.0.1\n[DNS Rule]\nRULE-SET,") + name + ",g\n";
    ModuleProfile p = withModule(rules, module);
    std::string got = validateModuleDns(p);
    EXPECT_EQ(got.empty(), known) << name << ": " << got;
  }
}

}  // namespace
}  // namespace quor::app
