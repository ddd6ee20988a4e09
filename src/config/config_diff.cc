#include "config/config_diff.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quor {

namespace {

bool sameAuth(const ProxyAuthCfg& a, const ProxyAuthCfg& b) {
  return a.username == b.username && a.password == b.password;
}

bool sameMitm(const MitmCfg& a, const MitmCfg& b) {
  return a.present == b.present && a.hostname == b.hostname &&
         a.skipServerCertVerify == b.skipServerCertVerify && a.autoSkipPinned == b.autoSkipPinned &&
         a.caP12 == b.caP12 && a.caPassphrase == b.caPassphrase &&
         a.urlRewriteLines == b.urlRewriteLines && a.headerRewriteLines == b.headerRewriteLines &&
         a.mapLocalLines == b.mapLocalLines && a.bodyRewriteLines == b.bodyRewriteLines &&
         a.scriptLines == b.scriptLines && a.scriptBaseDirs == b.scriptBaseDirs &&
         a.scriptDigests == b.scriptDigests;
}

bool sameTun(const TunCfg& a, const TunCfg& b) {
  return a.enable == b.enable && a.address == b.address && a.dns == b.dns &&
         a.autoRoute == b.autoRoute && a.bindInterface == b.bindInterface && a.fakeIp == b.fakeIp &&
         a.fakeIpRange == b.fakeIpRange && a.exclude == b.exclude && a.ipv6 == b.ipv6 &&
         a.address6 == b.address6 && a.dns6 == b.dns6 && a.setSystemDns == b.setSystemDns &&
         a.mtu == b.mtu;
}

// The process lists are read only when diversion starts, so a change to
// them needs a restart like the other diversion settings.
bool sameDivert(const DivertCfg& a, const DivertCfg& b) {
  return a.enable == b.enable && a.hijackDns == b.hijackDns && a.udp == b.udp &&
         a.ipv6 == b.ipv6 && a.redirectPort == b.redirectPort && a.firewallRule == b.firewallRule &&
         a.process == b.process && a.processWildcard == b.processWildcard &&
         a.processRegex == b.processRegex && a.processPath == b.processPath &&
         a.processPathWildcard == b.processPathWildcard &&
         a.processPathRegex == b.processPathRegex && a.excludeProcess == b.excludeProcess &&
         a.excludeProcessWildcard == b.excludeProcessWildcard &&
         a.excludeProcessRegex == b.excludeProcessRegex &&
         a.excludeProcessPath == b.excludeProcessPath &&
         a.excludeProcessPathWildcard == b.excludeProcessPathWildcard &&
         a.excludeProcessPathRegex == b.excludeProcessPathRegex;
}

// Added / changed / unchanged in the new order, then removed in the running order.
template <typename T, typename Same>
void diffNamed(const std::vector<T>& running, const std::vector<T>& next, Same same,
               std::vector<std::string>& added, std::vector<std::string>& removed,
               std::vector<std::string>& changed, std::vector<std::string>& unchanged) {
  std::unordered_map<std::string, const T*> index;
  for (const auto& r : running) index.emplace(r.name, &r);
  std::unordered_set<std::string> nextNames;
  for (const auto& n : next) {
    nextNames.insert(n.name);
    auto it = index.find(n.name);
    if (it == index.end()) {
      added.push_back(n.name);
    } else if (same(*it->second, n)) {
      unchanged.push_back(n.name);
    } else {
      changed.push_back(n.name);
    }
  }
  for (const auto& r : running) {
    if (!nextNames.count(r.name)) removed.push_back(r.name);
  }
}

}  // namespace

bool sameOutboundSettings(const OutboundCfg& a, const OutboundCfg& b) {
  return a.type == b.type && a.server == b.server && a.port == b.port && a.params == b.params &&
         a.provider == b.provider;
}

bool sameGroupSettings(const ProxyGroupCfg& a, const ProxyGroupCfg& b) {
  return a.type == b.type && a.members == b.members && a.params == b.params &&
         a.defaultPolicy == b.defaultPolicy && a.conditions == b.conditions;
}

ConfigDiff diffConfig(const Config& running, const Config& next) {
  ConfigDiff d;
  const GeneralCfg& a = running.general;
  const GeneralCfg& b = next.general;

  // RuleCfg equality includes the no-resolve flag: dropping or adding it
  // changes how the rule matches.
  d.rulesChanged = running.rules != next.rules;
  d.hostsChanged = running.hosts != next.hosts;
  d.logLevelChanged = a.logLevel != b.logLevel;
  d.modeChanged = a.mode != b.mode;
  d.rulesetUpdateIntervalChanged = a.rulesetUpdateInterval != b.rulesetUpdateInterval;
  d.siteIconsChanged = a.siteIcons != b.siteIcons;
  d.sniffChanged = a.sniff != b.sniff;
  d.managedConfigChanged = a.managedConfig != b.managedConfig;
  d.mitmChanged = !sameMitm(running.mitm, next.mitm);

  diffNamed(running.proxies, next.proxies, sameOutboundSettings, d.proxiesAdded, d.proxiesRemoved,
            d.proxiesChanged, d.proxiesUnchanged);
  diffNamed(running.proxyGroups, next.proxyGroups, sameGroupSettings, d.groupsAdded,
            d.groupsRemoved, d.groupsChanged, d.groupsUnchanged);
  const bool groupsSame = d.groupsAdded.empty() && d.groupsRemoved.empty() && d.groupsChanged.empty();

  auto item = [&](bool differs, const char* name) {
    if (differs) d.restartItems.emplace_back(name);
  };
  item(a.socksListen != b.socksListen, "general.socks-listen");
  item(a.httpListen != b.httpListen, "general.http-listen");
  item(a.mixedListen != b.mixedListen, "general.mixed-listen");
  item(!sameAuth(a.socksAuth, b.socksAuth), "general.socks-listen(auth)");
  item(!sameAuth(a.httpAuth, b.httpAuth), "general.http-listen(auth)");
  item(!sameAuth(a.mixedAuth, b.mixedAuth), "general.mixed-listen(auth)");
  item(a.allowLan != b.allowLan, "general.allow-lan");
  item(a.maxConnections != b.maxConnections, "general.max-connections");
  item(a.dnsServer != b.dnsServer, "general.dns-server");
  item(a.encryptedDnsServer != b.encryptedDnsServer, "general.encrypted-dns-server");
  item(a.encryptedDnsFollowOutboundMode != b.encryptedDnsFollowOutboundMode,
       "general.encrypted-dns-follow-outbound-mode");
  item(running.dnsServers != next.dnsServers, "dns-server-groups");
  item(running.dnsRules != next.dnsRules, "dns-rules");
  item(a.dnsBootstrap != b.dnsBootstrap, "general.dns-bootstrap");
  item(a.caFile != b.caFile, "general.ca-file");
  item(a.enableIpv6 != b.enableIpv6, "general.enable-ipv6");
  item(a.dnsCacheSize != b.dnsCacheSize, "general.dns-cache-size");
  item(a.blockQuic != b.blockQuic, "general.block-quic");
  item(a.geoipDb != b.geoipDb, "general.geoip-db");
  item(a.udpOutbound != b.udpOutbound, "general.udp-outbound");
  item(a.dnsListen != b.dnsListen, "general.dns-listen");
  item(a.apiListen != b.apiListen, "general.api-listen");
  item(a.apiSecret != b.apiSecret, "general.api-secret");
  item(a.externalUi != b.externalUi, "general.external-ui");
  item(a.tproxyListen != b.tproxyListen, "general.tproxy-listen");
  item(a.tproxyUdp != b.tproxyUdp, "general.tproxy-udp");
  item(a.ssListen != b.ssListen, "general.ss-listen");
  item(a.ssCipher != b.ssCipher, "general.ss-listen(cipher)");
  item(a.ssPassword != b.ssPassword, "general.ss-listen(password)");
  item(a.ssUdp != b.ssUdp, "general.ss-listen(udp)");
  item(a.alwaysRealIp != b.alwaysRealIp, "general.always-real-ip");
  item(a.rulesetProxy != b.rulesetProxy, "general.ruleset-proxy");
  item(groupsSame && (a.proxyTestUrl != b.proxyTestUrl || a.internetTestUrl != b.internetTestUrl),
       "general.proxy-test-url");
  item(groupsSame && a.unifiedDelay != b.unifiedDelay, "general.unified-delay");
  item(!sameTun(running.tun, next.tun), "tun");
  item(!sameDivert(running.divert, next.divert), "divert");
  // Read once at start-up and never handed over by a reload.
  item(a.skipProxy != b.skipProxy, "general.skip-proxy");
  item(a.startPaused != b.startPaused, "general.start-paused");
  return d;
}

bool isRefreshDue(uint32_t intervalSec, uint64_t lastSuccessMs, uint64_t lastAttemptMs, uint64_t nowMs) {
  if (intervalSec == 0) return false;
  const uint64_t intervalMs = uint64_t(intervalSec) * 1000;
  if (lastAttemptMs != 0 && nowMs < lastAttemptMs + std::min<uint64_t>(intervalMs, 600000)) {
    return false;
  }
  if (lastSuccessMs != 0 && lastSuccessMs <= nowMs) return nowMs - lastSuccessMs >= intervalMs;
  return true;
}

}  // namespace quor
