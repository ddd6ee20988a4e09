#include "config/underlying_chain.h"

#include <algorithm>
#include <unordered_map>

#include "config/param_reads.h"

namespace quor {

namespace {

// Names a cycle message shows before it elides the rest.
constexpr size_t kShownCycleNames = 16;

thread_local const Config* tScopeConfig = nullptr;
thread_local const UnderlyingChains* tScopeChains = nullptr;

}  // namespace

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

UnderlyingChains::UnderlyingChains(const Config& config) {
  // Nodes: the first proxy of each name, then the first group of each name
  // no proxy has (a name means the proxy before the group).
  auto& byName = byName_;
  for (const OutboundCfg& p : config.proxies) {
    if (byName.try_emplace(p.name, uint32_t(names_.size())).second) {
      names_.push_back(p.name);
      proxies_.push_back(&p);
    }
  }
  proxyCount_ = uint32_t(names_.size());
  std::vector<const ProxyGroupCfg*> groups;
  for (const ProxyGroupCfg& g : config.proxyGroups) {
    if (byName.try_emplace(g.name, uint32_t(names_.size())).second) {
      names_.push_back(g.name);
      groups.push_back(&g);
    }
  }
  const uint32_t n = uint32_t(names_.size());
  auto find = [&byName](std::string_view name) {
    auto it = byName.find(name);
    return it == byName.end() ? kNone : it->second;
  };

  edgeStart_.reserve(n + 1);
  for (uint32_t v = 0; v < n; ++v) {
    edgeStart_.push_back(uint32_t(edges_.size()));
    if (v < proxyCount_) {
      std::string_view t = underlyingProxyOf(*proxies_[v]);
      if (t.empty() || isBuiltinPolicy(t)) continue;
      if (uint32_t w = find(t); w != kNone) edges_.push_back(w);
    } else {
      for (const std::string& m : groups[v - proxyCount_]->members)
        if (uint32_t w = find(m); w != kNone) edges_.push_back(w);
    }
  }
  edgeStart_.push_back(uint32_t(edges_.size()));

  // Tarjan's components without recursion. A component is complete only
  // after every component it reaches, so the chain depths beneath each node
  // are known by the time its own is worked out.
  comp_.assign(n, kNone);
  cyclic_.assign(n, 0);
  hops_.assign(n, 0);
  std::vector<uint32_t> index(n, kNone), low(n, 0), stack;
  std::vector<uint8_t> onStack(n, 0);
  struct Frame {
    uint32_t node, edge;
  };
  std::vector<Frame> calls;
  std::vector<uint32_t> members;
  std::vector<std::vector<uint32_t>> cycles;
  uint32_t counter = 0, comps = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (index[s] != kNone) continue;
    index[s] = low[s] = counter++;
    stack.push_back(s);
    onStack[s] = 1;
    calls.push_back({s, edgeStart_[s]});
    while (!calls.empty()) {
      const uint32_t v = calls.back().node;
      if (calls.back().edge < edgeStart_[v + 1]) {
        const uint32_t w = edges_[calls.back().edge++];
        if (index[w] == kNone) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = 1;
          calls.push_back({w, edgeStart_[w]});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
      if (low[v] != index[v]) continue;
      members.clear();
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        onStack[w] = 0;
        comp_[w] = comps;
        members.push_back(w);
      } while (w != v);
      bool loop = members.size() > 1;
      for (uint32_t e = edgeStart_[v]; !loop && e < edgeStart_[v + 1]; ++e) loop = edges_[e] == v;
      if (loop) {
        for (uint32_t m : members) cyclic_[m] = 1;  // refused, so no depth of their own
        cycles.push_back(members);
      } else {
        uint32_t deepest = 0;
        for (uint32_t e = edgeStart_[v]; e < edgeStart_[v + 1]; ++e) deepest = std::max(deepest, hops_[edges_[e]]);
        const bool proxy = v < proxyCount_;
        hops_[v] = proxy && edgeStart_[v + 1] > edgeStart_[v] ? std::min(deepest + 1, kMaxUnderlyingHops + 1)
                                                              : deepest;
      }
      ++comps;
    }
  }

  // Shortest ways to and from a root inside each cycle, for the message: a
  // closed way through any node of it is then a look-up of bounded length.
  root_.assign(n, kNone);
  toRoot_.assign(n, kNone);
  fromRoot_.assign(n, kNone);
  fromRootDepth_.assign(n, 0);
  if (cycles.empty()) return;
  std::vector<uint32_t> revStart(n + 1, 0), rev;
  for (uint32_t v = 0; v < n; ++v)
    for (uint32_t e = edgeStart_[v]; e < edgeStart_[v + 1]; ++e)
      if (cyclic_[v] && comp_[edges_[e]] == comp_[v]) ++revStart[edges_[e] + 1];
  for (uint32_t v = 0; v < n; ++v) revStart[v + 1] += revStart[v];
  rev.resize(revStart[n]);
  std::vector<uint32_t> fill(revStart.begin(), revStart.end() - 1);
  for (uint32_t v = 0; v < n; ++v)
    for (uint32_t e = edgeStart_[v]; e < edgeStart_[v + 1]; ++e)
      if (cyclic_[v] && comp_[edges_[e]] == comp_[v]) rev[fill[edges_[e]]++] = v;
  std::vector<uint32_t> queue;
  for (const std::vector<uint32_t>& c : cycles) {
    // The first-listed node of the cycle is its root.
    const uint32_t r = *std::min_element(c.begin(), c.end());
    for (uint32_t m : c) root_[m] = r;
    // Forward from the root: the node before each on a shortest way there.
    queue.assign(1, r);
    fromRoot_[r] = r;
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t v = queue[q];
      for (uint32_t e = edgeStart_[v]; e < edgeStart_[v + 1]; ++e) {
        const uint32_t w = edges_[e];
        if (comp_[w] != comp_[r] || fromRoot_[w] != kNone) continue;
        fromRoot_[w] = v;
        fromRootDepth_[w] = fromRootDepth_[v] + 1;
        queue.push_back(w);
      }
    }
    // Backward to the root: the next node of a shortest way from each.
    queue.assign(1, r);
    toRoot_[r] = r;
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t v = queue[q];
      for (uint32_t e = revStart[v]; e < revStart[v + 1]; ++e) {
        const uint32_t w = rev[e];
        if (toRoot_[w] != kNone) continue;
        toRoot_[w] = v;
        queue.push_back(w);
      }
    }
  }
}

uint32_t UnderlyingChains::nodeOf(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? kNone : it->second;
}

bool UnderlyingChains::reaches(uint32_t from, uint32_t to) const {
  std::vector<uint8_t> seen(names_.size(), 0);
  std::vector<uint32_t> todo{from};
  seen[from] = 1;
  while (!todo.empty()) {
    const uint32_t v = todo.back();
    todo.pop_back();
    if (v == to) return true;
    for (uint32_t e = edgeStart_[v]; e < edgeStart_[v + 1]; ++e)
      if (!seen[edges_[e]]) {
        seen[edges_[e]] = 1;
        todo.push_back(edges_[e]);
      }
  }
  return false;
}

// self → target → … → self: the shortest way from target to the cycle's
// root, then the shortest from the root to self; elided past the bound.
std::string UnderlyingChains::cyclePath(uint32_t self, uint32_t target) const {
  std::string text(names_[self]);
  size_t shown = 1;
  auto add = [&](uint32_t v) {
    text += " → ";
    text += names_[v];
    ++shown;
  };
  const uint32_t r = root_[self];
  uint32_t v = target;
  for (;;) {
    if (shown == kShownCycleNames) {
      text += " → …";
      add(self);
      return text;
    }
    add(v);
    if (v == self) return text;
    if (v == r) break;
    v = toRoot_[v];
  }
  if (fromRootDepth_[self] + shown > kShownCycleNames) {
    text += " → …";
    add(self);
    return text;
  }
  std::vector<uint32_t> tail;
  for (uint32_t w = self; w != r; w = fromRoot_[w]) tail.push_back(w);
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) add(*it);
  return text;
}

std::optional<ChainIssue> UnderlyingChains::check(const OutboundCfg& proxy) const {
  const std::string target(underlyingProxyOf(proxy));
  const std::string& self = proxy.name;
  if (target.empty()) return std::nullopt;
  if (isBuiltinPolicy(target)) {
    return ChainIssue{self, "underlying-proxy 指向内置出站 '" + target + "'，已忽略（等于不走前置代理）", false};
  }
  if (target == self) return ChainIssue{self, "underlying-proxy 指向自己", true};
  const uint32_t t = nodeOf(target);
  if (t == kNone) return ChainIssue{self, "前置代理 '" + target + "' 不存在", true};
  const uint32_t s = nodeOf(self);
  // The proxy the name means, or one that follows the same target.
  const bool own =
      s != kNone && s < proxyCount_ && (proxies_[s] == &proxy || underlyingProxyOf(*proxies_[s]) == target);
  if (own && cyclic_[s]) return ChainIssue{self, "前置代理成环：" + cyclePath(s, t), true};
  if (!own && s != kNone && reaches(t, s)) {
    // A second proxy of a taken name whose chain comes back to the name.
    return ChainIssue{self, "前置代理成环：" + self + " → " + target + " → … → " + self, true};
  }
  if (hops_[t] + 1 > kMaxUnderlyingHops) {
    return ChainIssue{self,
                      "前置代理链过长：经 '" + target + "' 往下超过 " + std::to_string(kMaxUnderlyingHops) + " 层",
                      true};
  }
  return std::nullopt;
}

UnderlyingChainScope::UnderlyingChainScope(const Config& config)
    : config_(&config), chains_(config), prevConfig_(tScopeConfig), prevChains_(tScopeChains) {
  tScopeConfig = config_;
  tScopeChains = &chains_;
}

UnderlyingChainScope::~UnderlyingChainScope() {
  tScopeConfig = prevConfig_;
  tScopeChains = prevChains_;
}

std::optional<ChainIssue> checkUnderlying(const Config& config, const OutboundCfg& proxy) {
  if (tScopeConfig == &config && tScopeChains) return tScopeChains->check(proxy);
  return UnderlyingChains(config).check(proxy);
}

}  // namespace quor
