#include "outbound/groups/proxy_group_builder.h"

#include <cstdlib>

#include "config/param_reads.h"
#include "config/profile_syntax.h"
#include "config/proxy_group_section.h"
#include "core/log.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"

namespace quor {

namespace {

std::string trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Seconds to milliseconds; false for a value below 1. A value past the cap is
// held at the cap with the invalid-value warning instead of wrapping.
bool readIntervalMs(const ProxyGroupCfg& entry, const std::string& text, uint32_t& out) {
  int64_t v = parseLeadingInt(text);
  if (v < 1) {
    logWarn("[Proxy Group] '{}' interval='{}' is invalid, using default", entry.name, text);
    return false;
  }
  if (v > int64_t(kMaxGroupIntervalMs / 1000)) {
    logWarn("[Proxy Group] '{}' interval='{}' is invalid, using {}s", entry.name, text, kMaxGroupIntervalMs / 1000);
    out = kMaxGroupIntervalMs;
    return true;
  }
  out = uint32_t(v) * 1000;
  return true;
}

bool readBounded(const std::string& text, int64_t min, uint32_t& out) {
  int64_t v = parseLeadingInt(text);
  if (v < min) return false;
  out = v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
  return true;
}

}  // namespace

std::string getGroupParam(const ProxyGroupCfg& entry, std::string_view key) {
  ParamReads::note(entry.params, key);
  auto it = entry.params.find(std::string(key));
  return it == entry.params.end() ? std::string() : it->second;
}

bool parseLbStrategy(std::string_view text, LbStrategy& out) {
  if (text == "consistent-hashing") {
    out = LbStrategy::ConsistentHashing;
    return true;
  }
  if (text == "round-robin") {
    out = LbStrategy::RoundRobin;
    return true;
  }
  return false;
}

std::vector<PolicyPriorityEntry> parsePolicyPriority(std::string_view value, const ProxyGroupCfg& entry) {
  std::vector<PolicyPriorityEntry> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t semi = value.find(';', pos);
    std::string piece = trimBlanks(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    if (piece.empty()) continue;
    size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      logWarn("[Proxy Group] '{}' policy-priority entry '{}' is missing a colon, skipped", entry.name, piece);
      continue;
    }
    PolicyPriorityEntry e;
    e.substring = piece.substr(0, colon);
    e.factor = std::strtod(piece.c_str() + colon + 1, nullptr);
    if (e.substring.empty() || !(e.factor > 0)) {
      logWarn("[Proxy Group] '{}' policy-priority entry '{}' is invalid (empty substring or non-positive factor), "
              "skipped",
              entry.name, piece);
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool parseTestUrl(std::string_view url, std::string& host, uint16_t& port) {
  size_t sep = url.find("://");
  if (url.size() <= 2 || sep == std::string_view::npos) return false;
  port = url.substr(0, sep) == "https" ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find('/'));
  if (auth.empty()) return false;
  std::string_view portText;
  bool hasPort = false;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(auth.substr(1, close - 1));
    hasPort = close + 1 < auth.size() && auth[close + 1] == ':';
    if (hasPort) portText = auth.substr(close + 2);
  } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
    host = std::string(auth.substr(0, colon));
    hasPort = true;
    portText = auth.substr(colon + 1);
  } else {
    host = std::string(auth);
  }
  if (hasPort) port = uint16_t(parseLeadingInt(portText));
  return !host.empty() && port != 0;
}

bool ProxyGroupBuilder::operator()(const Config& config, const ProxyGroupCfg& entry, GroupSlot& slot) const {
  ParamReads reads(entry.params);
  if (!build(config, entry, slot)) return false;
  std::vector<std::string> unread;
  for (std::string& key : reads.unread())
    if (!isGroupSourceKey(key)) unread.push_back(std::move(key));
  if (!unread.empty())
    logWarn("[Proxy Group] '{}' (type {}): {} {} not read by this type, ignored", entry.name, entry.type,
            unread.size() == 1 ? "setting" : "settings", quotedKeyList(unread));
  return true;
}

bool ProxyGroupBuilder::build(const Config& config, const ProxyGroupCfg& entry, GroupSlot& slot) const {
  slot.entry = entry;
  const std::string& type = entry.type;
  if (type == "subnet" || type == "ssid") {
    std::vector<SubnetOutbound::Branch> branches;
    for (const auto& [text, policy] : entry.conditions) {
      SubnetOutbound::Branch b;
      if (!NetCondition::parse(text, b.condition)) {
        logWarn("[Proxy Group] '{}' network condition '{}' is invalid; this branch is ignored", entry.name, text);
        continue;
      }
      b.policy = policy;
      branches.push_back(std::move(b));
    }
    auto group = std::make_shared<SubnetOutbound>(entry.name, entry.defaultPolicy, std::move(branches), network_);
    slot.subnetView = group.get();
    slot.outbound = std::move(group);
    return true;
  }
  if (type == "smart") {
    slot.smart.policyPriority = parsePolicyPriority(getGroupParam(entry, "policy-priority"), entry);
    const std::string& url = config.general.proxyTestUrl;
    if (parseTestUrl(url, slot.smart.probeHost, slot.smart.probePort)) {
      slot.smart.testUrl = url;
    } else {
      logWarn("[Proxy Group] '{}' could not extract host:port from proxy-test-url '{}'; supplementary probing will "
              "not be enabled (passive profiling via real traffic still applies)",
              entry.name, url);
      slot.smart.probeHost.clear();
      slot.smart.testUrl.clear();
    }
    if (std::string iv = getGroupParam(entry, "interval"); !iv.empty()) readIntervalMs(entry, iv, slot.smart.intervalMs);
    auto group = std::make_shared<SmartOutbound>(entry.name, entry.members);
    slot.smartView = group.get();
    slot.outbound = std::move(group);
    return true;
  }
  SelectorMode mode;
  if (type == "select") {
    mode = SelectorMode::Select;
  } else if (type == "url-test") {
    mode = SelectorMode::UrlTest;
  } else if (type == "fallback") {
    mode = SelectorMode::Fallback;
  } else if (type == "load-balance") {
    mode = SelectorMode::LoadBalance;
  } else {
    logWarn("[Proxy Group] '{}' policy '{}' is not yet implemented (supported: select / url-test / fallback / "
            "load-balance / smart / subnet); skipped (rules referencing it will be discarded)",
            entry.name, type);
    return false;
  }
  SelectorSettings& s = slot.selector;
  s.mode = mode;
  if (mode == SelectorMode::LoadBalance) {
    if (std::string st = getGroupParam(entry, "strategy"); !st.empty() && !parseLbStrategy(st, s.strategy)) {
      logWarn("[Proxy Group] '{}' strategy='{}' not recognized (supported: consistent-hashing / round-robin); using "
              "default {}",
              entry.name, st, lbStrategyName(s.strategy));
    }
  }
  s.testUrl = config.general.proxyTestUrl;
  s.internetTestUrl = config.general.internetTestUrl;
  s.unifiedDelay = config.general.unifiedDelay;
  if (mode != SelectorMode::Select) {
    auto has = [&entry](const char* k) {
      ParamReads::note(entry.params, k);
      return entry.params.count(k) > 0;
    };
    if (std::string url = getGroupParam(entry, "url"); !url.empty()) {
      if (url.rfind("http://", 0) != 0) {
        logWarn("[Proxy Group] '{}' url='{}' is not http:// — adding a TLS layer to the latency test adds an extra "
                "handshake per measurement and drowns out inter-node differences",
                entry.name, url);
      }
      s.testUrl = url;
    }
    if (has("interval")) readIntervalMs(entry, getGroupParam(entry, "interval"), s.intervalMs);
    if (has("tolerance")) {
      std::string v = getGroupParam(entry, "tolerance");
      if (!readBounded(v, 0, s.toleranceMs))
        logWarn("[Proxy Group] '{}' tolerance='{}' is invalid, using default", entry.name, v);
    }
    if (has("timeout")) {
      std::string v = getGroupParam(entry, "timeout");
      if (!readBounded(v, 1, s.timeoutMs))
        logWarn("[Proxy Group] '{}' timeout='{}' is invalid, using default", entry.name, v);
    }
    if (has("max-failed-times")) {
      std::string v = getGroupParam(entry, "max-failed-times");
      if (!readBounded(v, 1, s.maxFailedTimes))
        logWarn("[Proxy Group] '{}' max-failed-times='{}' is invalid (must be ≥1), using default", entry.name, v);
    }
    if (has("lazy")) s.lazy = getGroupParam(entry, "lazy") == "true";
  }
  auto group = std::make_shared<SelectorOutbound>(entry.name, entry.members, mode, s.strategy);
  slot.selectorView = group.get();
  slot.outbound = std::move(group);
  return true;
}

}  // namespace quor
