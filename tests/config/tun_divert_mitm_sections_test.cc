#include "config/tun_divert_mitm_sections.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::parseCollecting;

struct SectionCase {
  const char* name;
  const char* text;
  std::function<void(const Config&)> check;
  std::vector<std::string> warnings;
};

void runCases(const std::vector<SectionCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = parseCollecting(tc.text);
    tc.check(p.config);
    EXPECT_EQ(p.warnings, tc.warnings);
  }
}

TEST(TunSection, Keys) {
  runCases({
      {"tun and enable share a flag", "[Tun]\ntun = true\nenable = false",
       [](const Config& c) { EXPECT_FALSE(c.tun.enable); }, {}},
      {"enable then tun", "[Tun]\nenable = false\ntun = 1", [](const Config& c) { EXPECT_TRUE(c.tun.enable); }, {}},
      {"quoted address", "[Tun]\naddress = \"10.9.0.1/30\"\nexclude = 127.0.0.0/8, ::1/128",
       [](const Config& c) {
         EXPECT_EQ(c.tun.address, "10.9.0.1/30");
         EXPECT_EQ(c.tun.exclude, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
       },
       {}},
      {"mtu 9000", "[Tun]\nmtu = 9000", [](const Config& c) { EXPECT_EQ(c.tun.mtu, 9000); }, {}},
      {"mtu letters refused", "[Tun]\nmtu = big", [](const Config& c) { EXPECT_EQ(c.tun.mtu, 1500); },
       {"config: [Tun] mtu = 'big' must be a positive integer, keeping 1500"}},
      {"unknown key", "[Tun]\nstack = gvisor", [](const Config&) {},
       {"config: [Tun] key 'stack' not implemented, ignored"}},
  });
}

TEST(DivertSection, Keys) {
  runCases({
      {"process lists grow", "[Divert]\nprocess = a.exe, \"b c.exe\"\nprocess = d.exe",
       [](const Config& c) { EXPECT_EQ(c.divert.process, (std::vector<std::string>{"a.exe", "b c.exe", "d.exe"})); },
       {}},
      {"regex is one pattern", "[Divert]\nprocess-regex = ^(a|b){1,3}\\.exe$\nexclude-process-path-regex = \"x,y\"",
       [](const Config& c) {
         EXPECT_EQ(c.divert.processRegex, std::vector<std::string>{"^(a|b){1,3}\\.exe$"});
         EXPECT_EQ(c.divert.excludeProcessPathRegex, std::vector<std::string>{"x,y"});
         EXPECT_TRUE(c.divert.process.empty());
       },
       {}},
      {"redirect ports", "[Divert]\nredirect-port = 65534", [](const Config& c) { EXPECT_EQ(c.divert.redirectPort, 65534); },
       {}},
      {"redirect port refused", "[Divert]\nredirect-port = 1234\nredirect-port = 65535\nredirect-port = 70000\nredirect-port = -1",
       [](const Config& c) { EXPECT_EQ(c.divert.redirectPort, 1234); },
       {"config: [Divert] redirect-port '65535' is invalid, will be auto-selected",
        "config: [Divert] redirect-port '70000' is invalid, will be auto-selected",
        "config: [Divert] redirect-port '-1' is invalid, will be auto-selected"}},
      {"redirect port 0", "[Divert]\nredirect-port = 99\nredirect-port = 0",
       [](const Config& c) { EXPECT_EQ(c.divert.redirectPort, 0); }, {}},
      {"flags", "[Divert]\ndivert = true\nhijack-dns = false\nfirewall-rule = 0\nipv6 = \"allow\"",
       [](const Config& c) {
         EXPECT_TRUE(c.divert.enable);
         EXPECT_FALSE(c.divert.hijackDns);
         EXPECT_FALSE(c.divert.firewallRule);
         EXPECT_EQ(c.divert.ipv6, "allow");
       },
       {}},
      {"unknown key", "[Divert]\nProcess = a.exe", [](const Config& c) { EXPECT_TRUE(c.divert.process.empty()); },
       {"config: [Divert] key 'Process' not implemented, ignored"}},
  });
}

TEST(MitmSection, Keys) {
  runCases({
      {"hostname as one text", "[MITM]\nhostname = a.test, *.b.test",
       [](const Config& c) {
         EXPECT_TRUE(c.mitm.present);
         EXPECT_EQ(c.mitm.hostname, "a.test, *.b.test");
         EXPECT_FALSE(c.mitm.skipServerCertVerify);
         EXPECT_TRUE(c.mitm.autoSkipPinned);
       },
       {}},
      {"ca fields unquoted", "[MITM]\nca-p12 = \"TUlJ\"\nca-passphrase = \"pw\"\nauto-skip-pinned = false",
       [](const Config& c) {
         EXPECT_EQ(c.mitm.caP12, "TUlJ");
         EXPECT_EQ(c.mitm.caPassphrase, "pw");
         EXPECT_FALSE(c.mitm.autoSkipPinned);
       },
       {}},
      {"no head, no flag", "[General]\n", [](const Config& c) { EXPECT_FALSE(c.mitm.present); }, {}},
      {"unknown key", "[MITM]\nh2 = true", [](const Config&) {}, {"config: [MITM] key 'h2' not implemented, ignored"}},
  });
}

}  // namespace
}  // namespace quor
