#include "config/underlying_chain.h"

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/param_reads.h"

namespace quor {

std::string_view underlyingProxyOf(const OutboundCfg& proxy) {
  ParamReads::note(proxy.params, "underlying-proxy");
  ParamReads::note(proxy.params, "dialer-proxy");
  auto it = proxy.params.find("underlying-proxy");
  if (it != proxy.params.end()) return it->second;
  it = proxy.params.find("dialer-proxy");
  if (it != proxy.params.end()) return it->second;
  return {};
}

bool isBuiltinPolicy(std::string_view name) { return name == "DIRECT" || name == "REJECT"; }

std::optional<ChainIssue> checkUnderlying(const Config& config, const OutboundCfg& proxy) {
  const std::string target(underlyingProxyOf(proxy));
  const std::string& self = proxy.name;
  if (target.empty()) return std::nullopt;
  if (isBuiltinPolicy(target)) {
    return ChainIssue{self, "underlying-proxy 指向内置出站 '" + target + "'，已忽略（等于不走前置代理）", false};
  }
  if (target == self) return ChainIssue{self, "underlying-proxy 指向自己", true};

  std::unordered_map<std::string_view, const OutboundCfg*> proxies;
  std::unordered_map<std::string_view, const ProxyGroupCfg*> groups;
  for (const OutboundCfg& p : config.proxies) proxies.try_emplace(p.name, &p);
  for (const ProxyGroupCfg& g : config.proxyGroups) groups.try_emplace(g.name, &g);
  if (!proxies.contains(target) && !groups.contains(target)) {
    return ChainIssue{self, "前置代理 '" + target + "' 不存在", true};
  }

  std::unordered_set<std::string> visited;
  std::vector<std::string> path{self};
  std::function<bool(const std::string&)> visit = [&](const std::string& name) -> bool {
    if (name == self) {
      path.push_back(name);
      return true;
    }
    if (!visited.insert(name).second) return false;
    path.push_back(name);
    if (auto p = proxies.find(name); p != proxies.end()) {
      std::string next(underlyingProxyOf(*p->second));
      if (!next.empty() && !isBuiltinPolicy(next) && visit(next)) return true;
    } else if (auto g = groups.find(name); g != groups.end()) {
      for (const std::string& m : g->second->members) {
        if (visit(m)) return true;
      }
    }
    path.pop_back();
    return false;
  };
  if (!visit(target)) return std::nullopt;

  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) text += " → ";
    text += path[i];
  }
  return ChainIssue{self, "前置代理成环：" + text, true};
}

}  // namespace quor
