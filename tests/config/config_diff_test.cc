#include "config/config_diff.h"

#include <gtest/gtest.h>

#include <functional>

namespace quor {
namespace {

using Strings = std::vector<std::string>;

OutboundCfg proxy(std::string name, std::string server = "10.0.0.1", uint16_t port = 443) {
  OutboundCfg o;
  o.name = std::move(name);
  o.type = "ss";
  o.server = std::move(server);
  o.port = port;
  o.params = {{"cipher", "aes-128-gcm"}, {"password", "x"}};
  return o;
}

ProxyGroupCfg group(std::string name, Strings members) {
  ProxyGroupCfg g;
  g.name = std::move(name);
  g.type = "select";
  g.members = std::move(members);
  g.params = {{"interval", "300"}, {"url", "http://127.0.0.1/t"}};
  return g;
}

Config base() {
  Config c;
  c.proxies = {proxy("A"), proxy("B"), proxy("C")};
  c.proxyGroups = {group("G1", {"A", "B"}), group("G2", {"C", "DIRECT"})};
  c.rules = {{"DOMAIN-SUFFIX", "a.com", "G1", false}, {"IP-CIDR", "10.0.0.0/8", "DIRECT", true}};
  c.hosts = {{"a.lan", "10.0.0.5"}, {"b.lan", "10.0.0.6"}};
  c.dnsServers = {{"g", {"127.0.0.1"}}};
  c.dnsRules = {{"DOMAIN", "x.com", "g", false}};
  c.divert.process = {"a.exe"};
  return c;
}

bool anyFlag(const ConfigDiff& d) {
  return d.rulesChanged || d.hostsChanged || d.logLevelChanged || d.modeChanged ||
         d.rulesetUpdateIntervalChanged || d.siteIconsChanged || d.sniffChanged ||
         d.managedConfigChanged || d.mitmChanged;
}

TEST(ConfigDiff, IdenticalConfigsChangeNothing) {
  ConfigDiff d = diffConfig(base(), base());
  EXPECT_FALSE(anyFlag(d));
  EXPECT_TRUE(d.proxiesAdded.empty() && d.proxiesRemoved.empty() && d.proxiesChanged.empty());
  EXPECT_TRUE(d.groupsAdded.empty() && d.groupsRemoved.empty() && d.groupsChanged.empty());
  EXPECT_EQ(d.proxiesUnchanged, (Strings{"A", "B", "C"}));
  EXPECT_EQ(d.groupsUnchanged, (Strings{"G1", "G2"}));
  EXPECT_TRUE(d.restartItems.empty());
}

TEST(ConfigDiff, EachRestartItemAlone) {
  struct Case {
    const char* item;
    std::function<void(Config&)> change;
  } cases[] = {
      {"general.socks-listen", [](Config& c) { c.general.socksListen = "127.0.0.1:1080"; }},
      {"general.http-listen", [](Config& c) { c.general.httpListen = "127.0.0.1:8080"; }},
      {"general.mixed-listen", [](Config& c) { c.general.mixedListen = "127.0.0.1:7890"; }},
      {"general.socks-listen(auth)", [](Config& c) { c.general.socksAuth.username = "u"; }},
      {"general.http-listen(auth)", [](Config& c) { c.general.httpAuth.password = "p"; }},
      {"general.mixed-listen(auth)", [](Config& c) { c.general.mixedAuth.username = "u"; }},
      {"general.allow-lan", [](Config& c) { c.general.allowLan = GeneralCfg::kAllowLanFalse; }},
      {"general.max-connections", [](Config& c) { c.general.maxConnections = 10; }},
      {"general.dns-server", [](Config& c) { c.general.dnsServer = {"127.0.0.1"}; }},
      {"general.encrypted-dns-server", [](Config& c) { c.general.encryptedDnsServer = {"https://127.0.0.1/q"}; }},
      {"general.encrypted-dns-follow-outbound-mode", [](Config& c) { c.general.encryptedDnsFollowOutboundMode = true; }},
      {"dns-server-groups", [](Config& c) { c.dnsServers[0].second.push_back("127.0.0.2"); }},
      {"dns-rules", [](Config& c) { c.dnsRules[0].policy = "default"; }},
      {"general.dns-bootstrap", [](Config& c) { c.general.dnsBootstrap = "127.0.0.1"; }},
      {"general.ca-file", [](Config& c) { c.general.caFile = "/tmp/ca.pem"; }},
      {"general.enable-ipv6", [](Config& c) { c.general.enableIpv6 = true; }},
      {"general.dns-cache-size", [](Config& c) { c.general.dnsCacheSize = 1; }},
      {"general.block-quic", [](Config& c) { c.general.blockQuic = GeneralCfg::kBlockQuicOn; }},
      {"general.geoip-db", [](Config& c) { c.general.geoipDb = "/tmp/geo.mmdb"; }},
      {"general.udp-outbound", [](Config& c) { c.general.udpOutbound = "G1"; }},
      {"general.dns-listen", [](Config& c) { c.general.dnsListen = "127.0.0.1:53"; }},
      {"general.api-listen", [](Config& c) { c.general.apiListen = "127.0.0.1:9090"; }},
      {"general.api-secret", [](Config& c) { c.general.apiSecret = "s"; }},
      {"general.external-ui", [](Config& c) { c.general.externalUi = "/ui"; }},
      {"general.tproxy-listen", [](Config& c) { c.general.tproxyListen = "127.0.0.1:1"; }},
      {"general.tproxy-udp", [](Config& c) { c.general.tproxyUdp = false; }},
      {"general.ss-listen", [](Config& c) { c.general.ssListen = "127.0.0.1:8388"; }},
      {"general.ss-listen(cipher)", [](Config& c) { c.general.ssCipher = "aes-256-gcm"; }},
      {"general.ss-listen(password)", [](Config& c) { c.general.ssPassword = "pw"; }},
      {"general.ss-listen(udp)", [](Config& c) { c.general.ssUdp = false; }},
      {"general.always-real-ip", [](Config& c) { c.general.alwaysRealIp = {"*.lan"}; }},
      {"general.ruleset-proxy", [](Config& c) { c.general.rulesetProxy = "G1"; }},
      {"general.proxy-test-url", [](Config& c) { c.general.proxyTestUrl = "http://127.0.0.1/a"; }},
      {"general.proxy-test-url", [](Config& c) { c.general.internetTestUrl = "http://127.0.0.1/b"; }},
      {"general.unified-delay", [](Config& c) { c.general.unifiedDelay = false; }},
      {"tun", [](Config& c) { c.tun.fakeIpRange = "198.20.0.0/16"; }},
      {"tun", [](Config& c) { c.tun.mtu = 9000; }},
      {"tun", [](Config& c) { c.tun.exclude = {"10.0.0.0/8"}; }},
      {"divert", [](Config& c) { c.divert.redirectPort = 1234; }},
      {"divert", [](Config& c) { c.divert.hijackDns = false; }},
      // Lists read only when diversion starts: a reload cannot hand them over.
      {"divert", [](Config& c) { c.divert.process.push_back("b.exe"); }},
      {"divert", [](Config& c) { c.divert.excludeProcessPathRegex = {"^C:.*"}; }},
      {"general.skip-proxy", [](Config& c) { c.general.skipProxy = {"*.local"}; }},
      {"general.start-paused", [](Config& c) { c.general.startPaused = true; }},
  };
  for (const auto& c : cases) {
    Config next = base();
    c.change(next);
    ConfigDiff d = diffConfig(base(), next);
    EXPECT_EQ(d.restartItems, Strings{c.item}) << c.item;
    EXPECT_FALSE(anyFlag(d)) << c.item;
  }
}

TEST(ConfigDiff, RestartItemsKeepTableOrder) {
  Config next = base();
  next.general.startPaused = true;
  next.tun.enable = true;
  next.general.apiSecret = "s";
  next.general.socksListen = "127.0.0.1:1";
  EXPECT_EQ(diffConfig(base(), next).restartItems,
            (Strings{"general.socks-listen", "general.api-secret", "tun", "general.start-paused"}));
}

TEST(ConfigDiff, TestUrlsNeedRestartOnlyWithoutGroupChanges) {
  for (int kind = 0; kind < 3; ++kind) {
    Config next = base();
    next.general.proxyTestUrl = "http://127.0.0.1/a";
    next.general.unifiedDelay = false;
    if (kind == 0) next.proxyGroups[0].members.push_back("C");
    if (kind == 1) next.proxyGroups.push_back(group("G3", {"A"}));
    if (kind == 2) next.proxyGroups.pop_back();
    EXPECT_TRUE(diffConfig(base(), next).restartItems.empty()) << kind;
  }
}

TEST(ConfigDiff, InPlaceFlags) {
  struct Case {
    bool ConfigDiff::*flag;
    std::function<void(Config&)> change;
  } cases[] = {
      {&ConfigDiff::rulesChanged, [](Config& c) { std::swap(c.rules[0], c.rules[1]); }},
      {&ConfigDiff::rulesChanged, [](Config& c) { c.rules[0].policy = "G2"; }},
      // no-resolve decides whether the rule resolves the name: a real change.
      {&ConfigDiff::rulesChanged, [](Config& c) { c.rules[1].noResolve = false; }},
      {&ConfigDiff::hostsChanged, [](Config& c) { std::swap(c.hosts[0], c.hosts[1]); }},
      {&ConfigDiff::hostsChanged, [](Config& c) { c.hosts[0].second = "10.0.0.7"; }},
      {&ConfigDiff::logLevelChanged, [](Config& c) { c.general.logLevel = LogLevel::Debug; }},
      {&ConfigDiff::modeChanged, [](Config& c) { c.general.mode = GeneralCfg::kModeGlobal; }},
      {&ConfigDiff::rulesetUpdateIntervalChanged, [](Config& c) { c.general.rulesetUpdateInterval = 60; }},
      {&ConfigDiff::siteIconsChanged, [](Config& c) { c.general.siteIcons = true; }},
      {&ConfigDiff::sniffChanged, [](Config& c) { c.general.sniff = false; }},
      {&ConfigDiff::managedConfigChanged, [](Config& c) { c.general.managedConfig = "http://127.0.0.1/p"; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.present = true; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.hostname = "a.com"; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.autoSkipPinned = false; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.caPassphrase = "p"; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.mapLocalLines = {"x"}; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.scriptBaseDirs["s"] = "/m"; }},
      {&ConfigDiff::mitmChanged, [](Config& c) { c.mitm.scriptDigests["s"] = 1; }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config next = base();
    cases[i].change(next);
    ConfigDiff d = diffConfig(base(), next);
    EXPECT_TRUE(d.*cases[i].flag) << i;
    d.*cases[i].flag = false;
    EXPECT_FALSE(anyFlag(d)) << "another flag also set, case " << i;
    EXPECT_TRUE(d.restartItems.empty()) << i;
  }
}

TEST(ConfigDiff, ProxyAndGroupChangeKinds) {
  Config next = base();
  next.proxies[0].name = "A2";                          // renamed: added + removed
  next.proxies[1].params["password"] = "y";            // one parameter: changed
  std::swap(next.proxies[1], next.proxies[2]);          // moved but equal: unchanged (C)
  next.proxies.push_back(proxy("D"));
  next.proxies.back().provider = "http://127.0.0.1/sub";
  next.proxyGroups[0].members = {"B", "A"};              // member order counts
  next.proxyGroups[1].params = {{"url", "http://127.0.0.1/t"}, {"interval", "300"}};  // same map
  ConfigDiff d = diffConfig(base(), next);
  EXPECT_EQ(d.proxiesAdded, (Strings{"A2", "D"}));
  EXPECT_EQ(d.proxiesRemoved, Strings{"A"});
  EXPECT_EQ(d.proxiesChanged, Strings{"B"});
  EXPECT_EQ(d.proxiesUnchanged, Strings{"C"});
  EXPECT_EQ(d.groupsChanged, Strings{"G1"});
  EXPECT_EQ(d.groupsUnchanged, Strings{"G2"});

  // Every compared field of an entry counts; name and override history do not.
  struct OutCase {
    std::function<void(OutboundCfg&)> change;
    bool same;
  } outCases[] = {
      {[](OutboundCfg& o) { o.type = "trojan"; }, false},
      {[](OutboundCfg& o) { o.server = "10.0.0.2"; }, false},
      {[](OutboundCfg& o) { o.port = 444; }, false},
      {[](OutboundCfg& o) { o.params.erase("cipher"); }, false},
      {[](OutboundCfg& o) { o.provider = "sub"; }, false},
      {[](OutboundCfg& o) { o.name = "Z"; }, true},
      {[](OutboundCfg& o) { o.overridden["port"] = std::nullopt; }, true},
  };
  for (size_t i = 0; i < std::size(outCases); ++i) {
    OutboundCfg o = proxy("A");
    outCases[i].change(o);
    EXPECT_EQ(sameOutboundSettings(proxy("A"), o), outCases[i].same) << i;
  }
  struct GroupCase {
    std::function<void(ProxyGroupCfg&)> change;
    bool same;
  } groupCases[] = {
      {[](ProxyGroupCfg& g) { g.type = "url-test"; }, false},
      {[](ProxyGroupCfg& g) { g.members.pop_back(); }, false},
      {[](ProxyGroupCfg& g) { g.params["tolerance"] = "50"; }, false},
      {[](ProxyGroupCfg& g) { g.defaultPolicy = "DIRECT"; }, false},
      {[](ProxyGroupCfg& g) { g.conditions.push_back({"TYPE:CELLULAR", "A"}); }, false},
      {[](ProxyGroupCfg& g) { g.name = "Other"; }, true},
  };
  for (size_t i = 0; i < std::size(groupCases); ++i) {
    ProxyGroupCfg g = group("G", {"A", "B"});
    groupCases[i].change(g);
    EXPECT_EQ(sameGroupSettings(group("G", {"A", "B"}), g), groupCases[i].same) << i;
  }
}

TEST(ConfigDiff, DuplicateRunningNamesUseTheFirstEntry) {
  Config running = base();
  running.proxies.push_back(proxy("A", "10.9.9.9"));
  Config next = base();
  ConfigDiff d = diffConfig(running, next);
  EXPECT_EQ(d.proxiesUnchanged, (Strings{"A", "B", "C"}));
  EXPECT_TRUE(d.proxiesRemoved.empty());
}

TEST(RefreshDue, Table) {
  const uint64_t t = 10'000'000;
  struct Case {
    uint32_t interval;
    uint64_t success, attempt;
    bool due;
  } cases[] = {
      {0, 0, 0, false},
      {3600, 0, 0, true},
      {3600, t - 3600000, t - 599999, false},
      {3600, t - 3600000, t - 600000, true},
      {3600, t - 3599999, 0, false},
      {30, 0, t - 29999, false},
      {30, 0, t - 30000, true},
      {60, t + 5, 0, true},  // success time ahead of the clock
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRefreshDue(c.interval, c.success, c.attempt, t), c.due)
        << c.interval << " " << c.success << " " << c.attempt;
  }
}

}  // namespace
}  // namespace quor
