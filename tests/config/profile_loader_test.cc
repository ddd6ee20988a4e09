#include "config/profile_loader.h"

#include <gtest/gtest.h>

#include "config/group_expansion.h"
#include "config/parse_capture.h"
#include "config/proxy_override.h"
#include "config/underlying_chain.h"

namespace quor {
namespace {

// One profile touching every section, as a user would write it.
constexpr const char* kFullProfile = R"(#!MANAGED-CONFIG http://127.0.0.1:8000/full.conf interval=86400
# full profile
[General]
loglevel = debug
mixed-listen = 127.0.0.1:7890, username=u, password=p
socks-listen = 127.0.0.1:7891
http-listen = 127.0.0.1:7892
dns-server = 127.0.0.1:5353
encrypted-dns-server = https://127.0.0.1:8443/dns-query
dns-listen = 127.0.0.1:5354
api-listen = 127.0.0.1:9090
api-secret = "s;ecret"
proxy-test-url = http://127.0.0.1:8001/generate_204
internet-test-url = http://127.0.0.1:8002/generate_204
ss-listen = 127.0.0.1:8389, cipher=chacha20-ietf-poly1305, password=pw
ruleset-update-interval = 3600
allow-lan = false
mode = rule

[Proxy]
ss1 = ss, 127.0.0.1, 8388, cipher=aes-128-gcm, password=x
hop = socks5, 127.0.0.1, 1080, user, pass, dialer-proxy=ss1

[Proxy Group]
auto = url-test, ss1, hop, url=http://127.0.0.1:8001/generate_204, interval=300
pick = select, auto, DIRECT, include-other-group=auto

[Proxy Override]
ss1 = port=8400

[Rule]
DOMAIN-SUFFIX,a.test,pick
AND,((DOMAIN,b.test),(DST-PORT,443)),REJECT
IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
FINAL,pick

[DNS Server]
local = 127.0.0.1:5353

[DNS Rule]
DOMAIN-SUFFIX,a.test,local

[Host]
a.test = 127.0.0.7

[Tun]
enable = false
fake-ip = true

[Divert]
process = curl

[MITM]
hostname = a.test

[URL Rewrite]
^http://a.test/old http://127.0.0.1:8000/new 302
[Header Rewrite]
^http://a.test header-del Cookie
[Map Local]
^http://a.test/x data="{}"
[Body Rewrite]
http-response ^http://a.test/ a b
[Script]
s1 = type=cron, cronexp="0 * * * *", script-path=s1.js
)";

TEST(ParseProfile, EverySectionOfAFullProfile) {
  auto p = test::parseCollecting(kFullProfile);
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  Config& c = p.config;
  EXPECT_EQ(c.general.managedConfig, "http://127.0.0.1:8000/full.conf");
  EXPECT_EQ(c.general.logLevel, LogLevel::Debug);
  EXPECT_EQ(c.general.mixedAuth.password, "p");
  EXPECT_EQ(c.general.apiSecret, "s;ecret");
  EXPECT_EQ(c.general.ssCipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(c.general.rulesetUpdateInterval, 3600u);
  EXPECT_EQ(c.general.allowLan, GeneralCfg::kAllowLanFalse);
  ASSERT_EQ(c.proxies.size(), 2u);
  EXPECT_EQ(c.proxies[1].params.at("password"), "pass");
  ASSERT_EQ(c.proxyGroups.size(), 2u);
  EXPECT_EQ(c.proxyOverrides.size(), 1u);
  EXPECT_EQ(c.rules.size(), 4u);
  EXPECT_EQ(c.rules[1].kind, "AND");
  EXPECT_TRUE(c.rules[2].noResolve);
  EXPECT_EQ(c.dnsServers.size(), 1u);
  EXPECT_EQ(c.dnsRules.size(), 1u);
  EXPECT_EQ(c.hosts.size(), 1u);
  EXPECT_TRUE(c.tun.fakeIp);
  EXPECT_EQ(c.divert.process, std::vector<std::string>{"curl"});
  EXPECT_TRUE(c.mitm.present);
  EXPECT_EQ(c.mitm.hostname, "a.test");
  EXPECT_EQ(c.mitm.urlRewriteLines.size(), 1u);
  EXPECT_EQ(c.mitm.headerRewriteLines.size(), 1u);
  EXPECT_EQ(c.mitm.mapLocalLines, std::vector<std::string>{"^http://a.test/x data=\"{}\""});
  EXPECT_EQ(c.mitm.bodyRewriteLines.size(), 1u);
  EXPECT_EQ(c.mitm.scriptLines, std::vector<std::string>{"s1 = type=cron, cronexp=\"0 * * * *\", script-path=s1.js"});

  // The start-up sequence after parsing: overrides, expansion, GLOBAL, chains.
  OverrideReport o = applyProxyOverrides(c);
  EXPECT_EQ(o.applied, std::vector<std::string>{"'ss1' port 8388 → 8400"});
  GroupExpandReport g = expandProxyGroups(c.proxyGroups, c.proxies);
  EXPECT_TRUE(g.errors.empty() && g.warnings.empty());
  addGlobalGroup(c.proxyGroups, c.proxies);
  ASSERT_EQ(c.proxyGroups.size(), 3u);
  EXPECT_EQ(c.proxyGroups[1].members, (std::vector<std::string>{"ss1", "hop", "auto", "DIRECT"}));
  EXPECT_EQ(c.proxyGroups[2].members, (std::vector<std::string>{"ss1", "hop", "auto", "pick", "DIRECT", "REJECT"}));
  EXPECT_EQ(checkUnderlying(c, c.proxies[1]), std::nullopt);
}

}  // namespace
}  // namespace quor
