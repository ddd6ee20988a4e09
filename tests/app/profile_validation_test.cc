#include "app/profile_validation.h"

#include <gtest/gtest.h>

#include "config/module_merge.h"

namespace quor::app {
namespace {

// The profile with one module applied; the module's line 2 is the checked one.
std::string validateModule(const std::string& section, const std::string& line) {
  ModuleProfile profile;
  std::string err = applyModule(profile, "/m/test.module", "[" + section + "]\n" + line + "\n");
  if (!err.empty()) return "merge refused: " + err;
  return validateProfile(profile, "/nonexistent-state");
}

TEST(ProfileValidation, ModuleLinesAreCheckedByTheirConsumers) {
  const std::string rule = "/m/test.module:2 [Rule] invalid or unsupported routing rule";
  const std::string host = "/m/test.module:2 [Host] expected a static host-to-IP mapping";
  const std::string boot = "/m/test.module:2 [General] expected a bootstrap IP address";
  struct Case {
    const char* section;
    const char* line;
    std::string want;
  } cases[] = {
      {"Rule", "DOMAIN-SUFFIX,example.com,DIRECT", ""},
      {"Rule", "DOMAIN-SUFIX,example.com,DIRECT", rule},
      {"Rule", "IP-CIDR,300.1.0.0/16,DIRECT", rule},
      {"Host", "db.lan = 10.0.0.5", ""},
      {"Host", "v6.lan = \"::1\"", ""},
      {"Host", "*.lan = 10.0.0.5", host},
      {"Host", "alias.lan = other.lan", host},
      {"General", "dns-bootstrap = 9.9.9.9:53", ""},
      {"General", "dns-bootstrap = dns.example:53", boot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateModule(c.section, c.line), c.want) << c.section << ": " << c.line;
  }
}

TEST(ProfileValidation, TheFirstFailingLineEndsTheCheck) {
  ModuleProfile profile;
  ASSERT_EQ(applyModule(profile, "/m/a.module",
                        "[Host]\nok.lan = 10.0.0.1\nbad.lan = nowhere\n[Rule]\nNOPE,x,DIRECT\n"),
            "");
  EXPECT_EQ(validateProfile(profile, "/nonexistent-state"),
            "/m/a.module:3 [Host] expected a static host-to-IP mapping");
  ModuleProfile plain;
  EXPECT_EQ(validateProfile(plain, "/nonexistent-state"), "");
}

}  // namespace
}  // namespace quor::app
