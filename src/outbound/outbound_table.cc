#include "outbound/outbound_table.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "config/dns_upstream.h"
#include "config/underlying_chain.h"
#include "core/config_diagnostics.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/printable_text.h"
#include "core/unread_key_tally.h"
#include "core/url_util.h"
#include "core/wall_clock.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"

namespace quor {

std::vector<Outbound*> OutboundTable::proxyOutbounds() const {
  std::vector<Outbound*> out;
  for (const auto& s : proxySlots) out.push_back(s.outbound.get());
  return out;
}

std::vector<Outbound*> OutboundTable::groupOutbounds() const {
  std::vector<Outbound*> out;
  for (const auto& s : groupSlots) out.push_back(s.outbound.get());
  return out;
}

namespace {

// A proxy chained through a proxy or group of the profile that was not built
// would fail every dial while it stays a member of its groups: it is taken
// out (and so is every proxy chained through it), never dialed directly.
std::vector<ProxySlot> dropUnbuiltChains(const Config& config, std::vector<ProxySlot>& proxies,
                                         const std::vector<GroupSlot>& groups) {
  std::unordered_set<std::string_view> configured, built;
  for (const OutboundCfg& p : config.proxies) configured.insert(p.name);
  for (const ProxyGroupCfg& g : config.proxyGroups) configured.insert(g.name);
  for (const ProxySlot& s : proxies) built.insert(s.entry.name);
  for (const GroupSlot& g : groups) built.insert(g.entry.name);
  // Target -> the built proxies chained through it.
  std::unordered_map<std::string_view, std::vector<size_t>> chainedThrough;
  std::vector<std::string_view> lost;
  for (size_t i = 0; i < proxies.size(); ++i) {
    std::string_view u = underlyingProxyOf(proxies[i].entry);
    if (u.empty() || isBuiltinPolicy(u) || !configured.contains(u)) continue;
    chainedThrough[u].push_back(i);
  }
  for (const auto& [target, users] : chainedThrough)
    if (!built.contains(target)) lost.push_back(target);
  std::vector<uint8_t> drop(proxies.size(), 0);
  // A few skipped entries by name per lost target, the rest counted.
  constexpr size_t kNamedPerTarget = 3;
  while (!lost.empty()) {
    std::string_view target = lost.back();
    lost.pop_back();
    auto it = chainedThrough.find(target);
    if (it == chainedThrough.end()) continue;
    size_t skipped = 0;
    for (size_t i : it->second) {
      if (drop[i]) continue;
      drop[i] = 1;
      if (skipped++ < kNamedPerTarget)
        logWarn("outbound '{}': underlying proxy '{}' was not built, skipped (not dialed directly)",
                printableName(proxies[i].entry.name), printableName(target));
      lost.push_back(proxies[i].entry.name);
    }
    if (skipped > kNamedPerTarget)
      logWarn("{} more outbounds chained through '{}' skipped (not dialed directly)", skipped - kNamedPerTarget,
              printableName(target));
  }
  std::vector<ProxySlot> dropped, kept;
  for (size_t i = 0; i < proxies.size(); ++i) (drop[i] ? dropped : kept).push_back(std::move(proxies[i]));
  proxies = std::move(kept);
  return dropped;
}

void pauseSlot(OutboundTable& t, GroupSlot& g) {
  if (g.selectorView) g.selectorView->pause();
  if (g.smartView) g.smartView->pause();
}

}  // namespace

void buildOutboundTable(OutboundTable& t, const Config& config) {
  // 1-2: what the current generation has, by name.
  std::unordered_map<std::string, size_t> oldProxy, oldGroup;
  for (size_t i = 0; i < t.proxySlots.size(); ++i) oldProxy[t.proxySlots[i].entry.name] = i;
  for (size_t i = 0; i < t.groupSlots.size(); ++i) oldGroup[t.groupSlots[i].entry.name] = i;
  std::unordered_map<std::string, std::string> oldSelection;
  std::unordered_map<std::string, SmartProfile> oldProfiles;
  for (auto& g : t.groupSlots) {
    if (g.selectorView) oldSelection[g.entry.name] = std::string(g.selectorView->selectedName());
    if (g.smartView) oldProfiles[g.entry.name] = g.smartView->saveProfile();
  }

  // 3-4: carry over unchanged entries, build the rest.
  UnderlyingChainScope chains(config);
  std::vector<ProxySlot> proxies;
  proxies.reserve(config.proxies.size());  // a slot moves its entry by copy
  std::map<std::string, UnreadKeyTally> unreadBySource;  // source -> its fresh entries' keys
  for (const OutboundCfg& entry : config.proxies) {
    auto it = oldProxy.find(entry.name);
    auto issue = checkUnderlying(config, entry);
    if (it != oldProxy.end()) {
      ProxySlot& old = t.proxySlots[it->second];
      if (old.outbound && old.entry.sameSettings(entry) && !(issue && issue->fatal)) {
        proxies.push_back(std::move(old));
        continue;
      }
    }
    ProxySlot slot;
    if (!t.proxyBuilder(config, entry, slot)) continue;
    if (!slot.unreadKeys.empty() && entry.fromProxyLines) {
      UnreadKeyTally& tally = unreadBySource[entry.provider];
      for (const std::string& key : slot.unreadKeys) tally.note(key);
    }
    std::vector<std::string>().swap(slot.unreadKeys);
    proxies.push_back(std::move(slot));
  }
  for (const auto& [source, tally] : unreadBySource) logUnreadKeys(printableName(urlLogName(source)), tally);
  std::vector<GroupSlot> groups;
  for (const ProxyGroupCfg& entry : config.proxyGroups) {
    auto it = oldGroup.find(entry.name);
    if (it != oldGroup.end()) {
      GroupSlot& old = t.groupSlots[it->second];
      if (old.outbound && old.entry.sameSettings(entry)) {
        groups.push_back(std::move(old));
        continue;
      }
    }
    GroupSlot slot;
    if (t.groupBuilder(config, entry, slot)) groups.push_back(std::move(slot));
  }

  std::vector<ProxySlot> unchained = dropUnbuiltChains(config, proxies, groups);

  // 5-6: retire what was not carried over.
  RetiredGeneration gen;
  gen.retiredMonoMs = monotonicMs();
  gen.retiredWallMs = wallClockMs();
  for (auto& s : unchained) {
    if (!s.outbound) continue;
    s.outbound->retire();
    gen.names.push_back(s.entry.name);
    gen.proxies.push_back(std::move(s));
  }
  for (auto& s : t.proxySlots) {
    if (!s.outbound) continue;
    s.outbound->retire();
    gen.names.push_back(s.entry.name);
    gen.proxies.push_back(std::move(s));
  }
  for (auto& g : t.groupSlots) {
    if (!g.outbound) continue;
    if (g.selectorView) g.selectorView->stopTesting();
    if (g.smartView) g.smartView->stopProbing();
    gen.names.push_back(g.entry.name);
    gen.groups.push_back(std::move(g));
  }
  const size_t retiredCount = gen.names.size();
  t.proxySlots = std::move(proxies);
  t.groupSlots = std::move(groups);

  // 7-8: register everything before any group binds.
  t.index.clear();
  t.selectors.clear();
  t.smarts.clear();
  if (t.clearRegistry) t.clearRegistry();
  auto add = [&t](Outbound* o) {
    if (!o) return;
    t.index[std::string(o->name())] = o;
    if (t.registerOutbound) t.registerOutbound(o);
  };
  for (const auto& b : t.builtins) add(b.get());
  for (const auto& s : t.proxySlots) add(s.outbound.get());
  for (const auto& g : t.groupSlots) add(g.outbound.get());

  // 9: bind.
  for (auto& g : t.groupSlots) {
    if (SelectorOutbound* sel = g.selectorView) {
      if (g.bound) {
        sel->rebuildMembers(t.index);
      } else {
        sel->buildMembers(t.index);
        if (auto it = oldSelection.find(g.entry.name); it != oldSelection.end()) sel->restoreSelection(it->second);
      }
      t.selectors.push_back(sel);
    } else if (SmartOutbound* smart = g.smartView) {
      if (g.bound) {
        smart->rebuildMembers(t.index);
      } else {
        smart->buildMembers(t.index);
        const SmartProfile* profile = nullptr;
        SmartProfile restored;
        if (auto it = oldProfiles.find(g.entry.name); it != oldProfiles.end()) {
          profile = &it->second;
        } else if (auto r = t.restoredSmartProfiles.find(g.entry.name); r != t.restoredSmartProfiles.end()) {
          restored = std::move(r->second);
          t.restoredSmartProfiles.erase(r);
          profile = &restored;
        }
        if (profile) smart->restoreProfile(*profile);
      }
      t.smarts.push_back(smart);
    } else if (g.subnetView) {
      g.subnetView->resolveBranches(t.index);
    }
    g.bound = true;
  }

  // 10: a smart group nested in another smart group picks a single point.
  {
    std::set<std::string> nested;
    for (SmartOutbound* s : t.smarts)
      for (const auto& n : s->memberNames()) nested.insert(n);
    for (auto& g : t.groupSlots) {
      if (!g.smartView) continue;
      const bool single = nested.count(g.entry.name) > 0;
      g.smartView->singlePoint = single;
      if (single) {
        logInfo("[Proxy Group] '{}' is a member of another smart group → degraded to single-point selection "
                "(avoids nested racing that multiplies handshake count)",
                g.entry.name);
      }
    }
  }

  // 11: start fresh groups; paused first while start-paused holds.
  const bool hold = t.startPausedHold && *t.startPausedHold;
  const bool asleep = t.asleep && *t.asleep;
  for (auto& g : t.groupSlots) {
    if (g.started || !t.loop) continue;
    if (!g.selectorView && !g.smartView) {
      g.started = true;
      continue;
    }
    if (hold) pauseSlot(t, g);
    if (g.selectorView) g.selectorView->configure(*t.loop, g.selector);
    if (g.smartView) g.smartView->startProfiling(*t.loop, g.smart);
    g.started = true;
    if (asleep) pauseSlot(t, g);
  }

  // 12: udp-outbound.
  t.udpOverride = nullptr;
  if (const std::string& name = config.general.udpOutbound; !name.empty()) {
    auto it = t.index.find(name);
    if (it != t.index.end() && it->second && it->second->packetDialer()) {
      t.udpOverride = it->second;
      logInfo("UDP forced via outbound '{}' (overrides [Rule])", name);
    } else {
      logWarn("udp-outbound '{}' not found or does not support UDP; UDP falls back to [Rule] routing", name);
    }
  }

  // 13-14
  if (retiredCount > 0) t.retired.push_back(std::move(gen));
  logInfo("outbounds ready: {} node(s), {} group(s){}", t.proxySlots.size(), t.groupSlots.size(),
          retiredCount > 0 ? ", " + std::to_string(retiredCount) + " pending reclaim" : std::string());
}

std::string validatePolicyRefs(const ProxyBuilder& proxyBuilder, const GroupBuilder& groupBuilder,
                               const Config& config) {
  UnderlyingChainScope chains(config);
  std::unordered_map<std::string, bool> verdicts;
  for (const RecordedProfileLine& line : config.recordedLines) {
    std::string policy;
    if (line.location.section == "Rule") {
      policy = line.policy;
    } else if (line.location.section == "DNS Server" && line.effective) {
      for (const auto& [name, servers] : config.dnsServers) {
        if (name != line.serverName) continue;
        takeViaOption(servers, policy);
        break;
      }
    } else {
      continue;
    }
    if (policy.empty() || isBuiltinPolicy(policy)) continue;
    auto it = verdicts.find(policy);
    if (it == verdicts.end()) {
      bool builds = false;
      {
        ConfigDiagnostics discard;
        for (const OutboundCfg& p : config.proxies) {
          if (p.name != policy) continue;
          ProxySlot slot;
          builds = proxyBuilder(config, p, slot);
          break;
        }
        for (const ProxyGroupCfg& g : config.proxyGroups) {
          if (g.name != policy) continue;
          GroupSlot slot;
          builds = groupBuilder(config, g, slot);
          break;
        }
      }
      it = verdicts.emplace(policy, builds).first;
    }
    if (!it->second) return line.location.toString() + " unknown or invalid policy: " + policy;
  }
  return {};
}

}  // namespace quor
