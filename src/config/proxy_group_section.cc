#include "config/proxy_group_section.h"

#include <algorithm>

#include "config/profile_syntax.h"
#include "core/log.h"

namespace quor {

void parseConditionEntries(const std::vector<std::string>& items, ProxyGroupCfg& group) {
  std::vector<std::string> referenced;
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (!item.empty()) {
        logWarn("config: [Proxy Group] '{}' is a subnet group; '{}' is not in 'condition = policy' form, ignored",
                group.name, item);
      }
      continue;
    }
    std::string condition = unquote(trimSpace(std::string_view(item).substr(0, eq)));
    std::string policy = unquote(trimSpace(std::string_view(item).substr(eq + 1)));
    if (condition.empty() || policy.empty()) {
      logWarn("config: [Proxy Group] '{}' entry '{}' is missing condition or policy, ignored", group.name, item);
      continue;
    }
    if (condition == "hidden") {
      group.params["hidden"] = policy;
    } else if (condition == "default") {
      group.defaultPolicy = policy;
    } else {
      if (condition == "cellular") condition = "TYPE:CELLULAR";
      referenced.push_back(policy);
      group.conditions.emplace_back(std::move(condition), std::move(policy));
    }
  }
  auto addMember = [&](const std::string& name) {
    if (std::find(group.members.begin(), group.members.end(), name) == group.members.end()) {
      group.members.push_back(name);
    }
  };
  if (!group.defaultPolicy.empty()) addMember(group.defaultPolicy);
  for (const std::string& p : referenced) addMember(p);
}

void parseProxyGroupLine(std::string_view name, std::string_view value, Config& config) {
  std::vector<std::string> items = splitList(value);
  if (items.empty()) return;
  ProxyGroupCfg group;
  group.name = std::string(name);
  group.type = items[0];
  if (group.type == "subnet" || group.type == "ssid") {
    parseConditionEntries(items, group);
  } else {
    for (size_t i = 1; i < items.size(); ++i) {
      const std::string& item = items[i];
      size_t eq = item.find('=');
      if (eq != std::string::npos) {
        std::string key = trimSpace(std::string_view(item).substr(0, eq));
        std::string v = unquote(trimSpace(std::string_view(item).substr(eq + 1)));
        if (key == "update-interval") parseInterval("Proxy Group", key, v);
        group.params[std::move(key)] = std::move(v);
      } else if (!item.empty()) {
        group.members.push_back(item);
      }
    }
  }
  config.proxyGroups.push_back(std::move(group));
}

bool isGroupSourceKey(std::string_view key) {
  for (std::string_view k : {"external", "include-all-proxies", "include-other-group", "filter", "exclude",
                             "update-interval", "ua", "username", "password", "hidden"})
    if (key == k) return true;
  return false;
}

uint32_t updateIntervalOf(const ProxyGroupCfg& group) {
  auto it = group.params.find("update-interval");
  if (it == group.params.end() || it->second.empty()) return 0;
  bool ok = false;
  uint32_t n = parseDigitsSaturating(it->second, ok);
  if (n == 0) return 0;
  return n < 60 ? 60 : n;
}

}  // namespace quor
