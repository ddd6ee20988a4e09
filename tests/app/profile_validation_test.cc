#include "app/profile_validation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/mitm_wiring.h"
#include "app/script_wiring.h"
#include "config/module_merge.h"
#include "config/proxy_override.h"
#include "core/fnv_hash.h"
#include "core/regex.h"
#include "outbound/groups/group_members.h"
#include "subscription/proxy_override_report.h"
#include "support/log_capture.h"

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
      {"General", "dns-server = 127.0.0.1, https://doh.test/dns-query", ""},
      {"General", "dns-server = 127.0.0.1, tls://127.0.0.1",
       "/m/test.module:2 [General] DNS upstream 'tls://127.0.0.1': DoT / DoQ / DoH3 are not supported yet (use "
       "https:// DoH), skipped"},
      {"General", "dns-server = resolver.lan",
       "/m/test.module:2 [General] dns-server 'resolver.lan' is not an IP (UDP/TCP upstreams require a plain IP, "
       "e.g. 223.5.5.5 or tcp://223.5.5.5; for encrypted DNS use an https:// DoH URL), skipped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateModule(c.section, c.line), c.want) << c.section << ": " << c.line;
  }
}

// What the parsers say while a line is checked is theirs to say when the
// line is used; the check itself logs nothing.
TEST(ProfileValidation, TheParsersWarningsAreNotLogged) {
  struct Case {
    const char* section;
    const char* line;
    std::string want;
  } cases[] = {
      {"URL Rewrite", "^http://(bad - reject", "/m/test.module:2 [URL Rewrite] invalid regex"},
      {"Header Rewrite", "^http://(bad header-del X-A", "/m/test.module:2 [Header Rewrite] invalid regex"},
      {"Script", "r = type=cron, cronexp=* * * * *, script-path=http://h.test/r.js", ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(validateModule(c.section, c.line), c.want) << c.section << ": " << c.line;
    EXPECT_TRUE(log.lines.empty()) << c.section << ": " << (log.lines.empty() ? "" : log.lines.front());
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

TEST(ProfileValidation, ScriptLinesAreParsedAndLocalScriptsDigested) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quor-validate-script-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "s.js") << "$done({})";
  const std::string module = (dir / "m.module").string();

  ModuleProfile profile;
  ASSERT_EQ(applyModule(profile, module,
                        "[Script]\nlocal = type=http-response, pattern=x, script-path=s.js\n"
                        "remote = type=cron, cronexp=* * * * *, script-path=https://h.test/r.js\n"),
            "");
  EXPECT_EQ(validateProfile(profile, (dir / "state").string()), "");
  ASSERT_EQ(profile.mitm.scriptDigests.count("local"), 1u);
  EXPECT_EQ(profile.mitm.scriptDigests["local"], fnv1a64("$done({})"));
  EXPECT_EQ(profile.mitm.scriptDigests.count("remote"), 0u);

  ModuleProfile bad;
  ASSERT_EQ(applyModule(bad, module,
                        "[Script]\nmissing = type=http-request, pattern=x, script-path=nope.js\n"
                        "late = type=http-request, pattern=x, script-path=s.js\n"),
            "");
  EXPECT_EQ(validateProfile(bad, (dir / "state").string()), module + ":2 [Script] cannot read script-path");
  EXPECT_TRUE(bad.mitm.scriptDigests.empty());
  fs::remove_all(dir);
}

// Refused values from a profile are quoted by their start in the warning, so
// one huge value cannot make one huge log line.
TEST(RefusedValues, AHugeValueIsQuotedByItsStart) {
  const std::string big = "q" + std::string(1 << 20, '7');
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("quor-refused-" + std::to_string(::getpid()))).string();
  struct Row {
    const char* place;
    const char* says;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"regex", "is invalid", [&] { EXPECT_FALSE(compileRegex("(" + big)); }},
      {"URL Rewrite regex", "[URL Rewrite]",
       [&] {
         Config c;
         c.mitm.urlRewriteLines = {"(" + big + " http://127.0.0.1/ reject"};
         MitmScriptContext ctx;
         EXPECT_FALSE(buildMitmRules(ctx, c)->hasRewrites());
       }},
      {"MITM hostname entry", "[MITM] hostname entry",
       [&] {
         Config c;
         c.mitm.hostname = "ok.test, " + big + ":x";
         MitmScriptContext ctx;
         EXPECT_EQ(buildMitmRules(ctx, c)->includes.size(), 1u);
       }},
      {"Script pattern", "[Script]",
       [&] {
         MitmCfg m;
         m.scriptLines = {"s = type=http-request, pattern=(" + big + ", script-path=a.js"};
         ScriptRuntime rt;
         rt.stateFolder = rt.profileFolder = dir;
         EXPECT_TRUE(applyScripts(rt, m)->rules.empty());
       }},
      {"Proxy Override name", "[Proxy Override]",
       [&] {
         Config c;
         c.proxyOverrides.push_back({big, {{"server", "127.0.0.1"}}});
         logProxyOverrideReport(applyProxyOverrides(c), "");
       }},
      {"proxy name", "not found",
       [&] {
         OutboundIndex index;
         std::vector<std::string> names;
         std::vector<Outbound*> members;
         resolveGroupMembers("G", {big}, index, nullptr, names, members);
         EXPECT_TRUE(members.empty());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.place);
    test::LogCapture log;
    row.run();
    ASSERT_TRUE(log.has(row.says));
    ASSERT_TRUE(log.has(big.substr(0, 150)));
    for (const std::string& line : log.lines) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quor::app
