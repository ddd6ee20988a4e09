#include "app/reload.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/dns_wiring.h"
#include "app/network_change.h"
#include "app/profile_validation.h"
#include "config/config_diff.h"
#include "config/group_expansion.h"
#include "config/load_profile.h"
#include "config/module_store.h"
#include "config/proxy_override.h"
#include "config/underlying_chain.h"
#include "core/ascii.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/process_memory.h"
#include "core/url_util.h"
#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dns/dns_resolver.h"
#include "outbound/outbound_table.h"
#include "rules/hot_router.h"
#include "rules/rule_router.h"
#include "rules/rule_set.h"
#include "subscription/proxy_override_report.h"
#include "subscription/subscription_fetch.h"
#include "subscription/subscription_import.h"

namespace quor::app {

namespace {

constexpr uint64_t kRetireGraceMs = 60000;

std::string_view modeName(int32_t mode) {
  return mode == GeneralCfg::kModeGlobal ? "global" : mode == GeneralCfg::kModeDirect ? "direct" : "rule";
}

// Group name -> the URL its subscription source is fetched from.
std::map<std::string, std::string> externalSources(const Config& c) {
  std::map<std::string, std::string> out;
  for (const ProxyGroupCfg& g : c.proxyGroups) {
    auto it = g.params.find("external");
    if (it == g.params.end() || it->second.empty()) continue;
    out[g.name] = subscription::splitSubUrlCredentials(it->second, g.params, c.general.managedConfig);
  }
  return out;
}

// A local rule set the new router could not read would drop its rule, and
// a RULE-SET,...,REJECT would reject nothing: such a reload keeps the
// running rules instead (start-up has none to keep and goes on without it).
// A set the running profile names that is already out of force (dropped at
// start-up, say) loses nothing, and does not hold every other change back.
std::string unusableLocalRuleSet(const ReloadContext& ctx, const Config& next) {
  const RuleRouter* running = ctx.hotRouter ? ctx.hotRouter->current().get() : nullptr;
  auto alreadyOut = [&](const std::string& path) {
    if (!ctx.running || !running || running->findRuleSet(path)) return false;
    for (const RuleCfg& r : ctx.running->rules)
      if (equalsIgnoreCase(r.kind, "RULE-SET") && r.value == path) return true;
    return false;
  };
  for (const RuleCfg& r : next.rules) {
    if (!equalsIgnoreCase(r.kind, "RULE-SET") || r.value.empty()) continue;
    if (r.value.starts_with("http://") || r.value.starts_with("https://") || equalsIgnoreCase(r.value, "LAN")) continue;
    std::string problem = localRuleSetProblem(r.value);
    if (!problem.empty() && !alreadyOut(r.value))
      return "rule set '" + shownValue(r.value) + "' is " + problem + ", reload refused (the running rules stay)";
  }
  return {};
}

}  // namespace

void reloadProfile(ReloadContext& ctx, ModuleProfile& out, const std::string& profilePath,
                   std::optional<std::vector<std::string>> modules) {
  loadProfile(out, profilePath, std::nullopt, std::move(modules));
  if (!out.message.empty()) return;
  out.message = validateProfile(out, ctx.stateFolder);
  if (!out.message.empty()) return;
  out.message = unusableLocalRuleSet(ctx, out);
  if (!out.message.empty()) return;
  // A reload never waits for the network: subscriptions come from disk.
  subscription::loadCachedSubscriptions(out);
  logProxyOverrideReport(applyProxyOverrides(out), "[reload] ");
  GroupExpandReport expanded = expandProxyGroups(out.proxyGroups, out.proxies);
  for (const std::string& w : expanded.warnings) logWarn("[reload] {}", w);
  if (!expanded.errors.empty()) {
    out.message = expanded.errors.front();
    for (const std::string& e : expanded.errors) logError("[reload] {}", e);
    return;
  }
  addGlobalGroup(out.proxyGroups, out.proxies);
  if (ctx.outboundTable)
    out.message = validatePolicyRefs(ctx.outboundTable->proxyBuilder, ctx.outboundTable->groupBuilder, out);
}

control::ControlFacade::ReloadReport handleReload(ReloadContext& ctx, const std::string& profilePath) {
  control::ControlFacade::ReloadReport report;
  ModuleProfile next;
  reloadProfile(ctx, next, profilePath.empty() ? ctx.profilePath : profilePath);
  if (!next.message.empty()) {
    report.ok = false;
    report.error = next.message;
    logWarn("[reload] {}", next.message);
    return report;
  }
  applyReload(ctx, report, next);
  return report;
}

void applyReload(ReloadContext& ctx, control::ControlFacade::ReloadReport& report, ModuleProfile& next) {
  Config& run = *ctx.running;
  ConfigDiff d = diffConfig(run, next);
  ctx.runningModules = next.enabledModules;
  ctx.pendingRestartItems = d.restartItems;
  report.ok = true;
  report.needRestart = d.restartItems;
  report.proxies = {d.proxiesAdded.size(), d.proxiesRemoved.size(), d.proxiesChanged.size()};
  report.groups = {d.groupsAdded.size(), d.groupsRemoved.size(), d.groupsChanged.size()};

  const bool proxiesOrGroups = !d.proxiesAdded.empty() || !d.proxiesRemoved.empty() || !d.proxiesChanged.empty() ||
                               !d.groupsAdded.empty() || !d.groupsRemoved.empty() || !d.groupsChanged.empty();
  const bool anyFlag = d.rulesChanged || d.hostsChanged || d.logLevelChanged || d.modeChanged ||
                       d.rulesetUpdateIntervalChanged || d.siteIconsChanged || d.sniffChanged ||
                       d.managedConfigChanged || d.mitmChanged;
  if (!anyFlag && !proxiesOrGroups && d.restartItems.empty()) {
    report.unchanged = true;
    logInfo("[reload] config is field-for-field identical to the running config; no changes applied");
    return;
  }

  // Subscription sources whose fetch URL changed: one re-fetch per URL.
  std::vector<std::string> refetch;
  {
    std::map<std::string, std::string> before = externalSources(run);
    std::set<std::string> urls;
    for (const auto& [name, url] : externalSources(next)) {
      auto it = before.find(name);
      if (it != before.end() && it->second == url) continue;
      if (urls.insert(url).second) refetch.push_back(name);
    }
  }

  if (d.logLevelChanged) {
    // Through the facade, so the level it reports is the one in force.
    if (ctx.facade) ctx.facade->setLogLevel(next.general.logLevel);
    else setLogLevel(next.general.logLevel);
    run.general.logLevel = next.general.logLevel;
    report.applied.push_back("loglevel");
  }
  if (d.hostsChanged) {
    if (ctx.dns) {
      reapplyHostTable(next, ctx.dns->defaultResolver.get());
      if (ctx.dns->bootstrap) reapplyHostTable(next, ctx.dns->bootstrap.get());
      applyHostServers(&ctx.dns->rules, next);
      for (auto& r : ctx.dns->groupResolvers)
        if (r) reapplyHostTable(next, r.get());
    }
    run.hosts = next.hosts;
    report.applied.push_back("host");
    logInfo("[reload] [Host] static table updated: {} entry/entries", run.hosts.size());
  }
  if (proxiesOrGroups) {
    run.proxies = next.proxies;
    run.proxyGroups = next.proxyGroups;
    run.general.proxyTestUrl = next.general.proxyTestUrl;
    run.general.internetTestUrl = next.general.internetTestUrl;
    run.general.unifiedDelay = next.general.unifiedDelay;
    if (ctx.outboundTable) buildOutboundTable(*ctx.outboundTable, run);
    if (ctx.dns && ctx.dns->defaultResolver) ctx.dns->defaultResolver->dropIdle();
    for (DnsResolver* r : ctx.extraResolvers)
      if (r) r->dropIdle();
    if (ctx.outboundTable)
      for (DnsResolver* r : proxyOwnResolvers(*ctx.outboundTable)) r->dropIdle();
    if (ctx.facade && ctx.outboundTable && ctx.builtins)
      registerOutbounds(*ctx.facade, *ctx.builtins, ctx.outboundTable->proxyOutbounds(),
                        ctx.outboundTable->groupOutbounds());
    if (ctx.saveSelections) ctx.saveSelections();
    if (!d.proxiesAdded.empty() || !d.proxiesRemoved.empty() || !d.proxiesChanged.empty())
      report.applied.push_back("proxy");
    if (!d.groupsAdded.empty() || !d.groupsRemoved.empty() || !d.groupsChanged.empty())
      report.applied.push_back("group");
  }
  if (d.modeChanged) {
    int mode = next.general.mode == GeneralCfg::kModeGlobal ? 1 : next.general.mode == GeneralCfg::kModeDirect ? 2 : 0;
    if (ctx.facade && ctx.facade->setMode(mode) == 0) {
      run.general.mode = next.general.mode;
      report.applied.push_back("mode");
    } else {
      logWarn("[reload] mode = {} could not be applied (no usable GLOBAL outbound); keeping {}",
              modeName(next.general.mode), modeName(run.general.mode));
    }
  }
  if (d.rulesetUpdateIntervalChanged) {
    run.general.rulesetUpdateInterval = next.general.rulesetUpdateInterval;
    report.applied.push_back("auto-update");
  }
  if (d.siteIconsChanged) {
    run.general.siteIcons = next.general.siteIcons;
    if (ctx.setIconsActive) ctx.setIconsActive(run.general.siteIcons, ctx.deviceAsleep && *ctx.deviceAsleep);
    report.applied.push_back("site-icons");
  }
  if (d.sniffChanged) {
    run.general.sniff = next.general.sniff;
    if (ctx.dispatcher) ctx.dispatcher->sniff = next.general.sniff;
    logInfo("[reload] sniff = {}", next.general.sniff ? "true" : "false");
    report.applied.push_back("sniff");
  }
  if (d.managedConfigChanged) {
    run.general.managedConfig = next.general.managedConfig;
    logInfo("[reload] managed-config updated: {}", redactUrl(run.general.managedConfig));
    report.applied.push_back("managed-config");
  }
  if (d.rulesChanged) {
    if (ctx.buildRouter && ctx.hotRouter && ctx.loop) {
      std::shared_ptr<RuleRouter> router = ctx.buildRouter(next);
      ctx.hotRouter->swap(router, *ctx.loop);
    }
    run.rules = std::move(next.rules);
    report.applied.push_back("rule");
  }
  if (d.mitmChanged || d.rulesChanged) {
    if (ctx.applyMitmAndScripts) {
      bool caChanged = run.mitm.caP12 != next.mitm.caP12 || run.mitm.caPassphrase != next.mitm.caPassphrase;
      ctx.applyMitmAndScripts(next, caChanged);
    }
    if (d.mitmChanged) {
      run.mitm = next.mitm;
      report.applied.push_back("mitm");
    }
  }
  // [Tun] follows the profile, but the fake-IP pair is fixed for the run.
  {
    bool fakeIp = run.tun.fakeIp;
    std::string fakeIpRange = run.tun.fakeIpRange;
    run.tun = next.tun;
    run.tun.fakeIp = fakeIp;
    run.tun.fakeIpRange = fakeIpRange;
  }
  if (d.rulesChanged || proxiesOrGroups) {
    if (ctx.restartRuleSets) ctx.restartRuleSets();
    if (ctx.restartIcons) ctx.restartIcons();
    if (ctx.resetScriptClient) ctx.resetScriptClient();
  }
  if (!refetch.empty()) {
    logInfo("[reload] {} subscription source(s) have a changed fetch URL (credentials/address); re-fetching "
            "immediately",
            refetch.size());
    if (ctx.loop && ctx.refetchSubscriptions) {
      auto fn = ctx.refetchSubscriptions;
      ctx.loop->addTimer(0, [fn, refetch] { fn(refetch); });
    }
  }
  logInfo("[reload] hot-applied {} item(s), {} item(s) require a kernel restart", report.applied.size(),
          report.needRestart.size());
  for (const std::string& item : report.needRestart)
    logWarn("[reload] '{}' changed but requires a kernel restart to take effect", item);
}

control::ControlFacade::ModuleReport runModuleAction(ReloadContext& ctx, control::ControlFacade::ModuleAction action,
                                                     const std::optional<std::vector<std::string>>& names) {
  using Action = control::ControlFacade::ModuleAction;
  control::ControlFacade::ModuleReport report;
  if (action == Action::List) {
    report.error = listModules(ctx.profilePath, report.files, report.names);
    report.active = ctx.runningModules;
    report.needRestart = ctx.pendingRestartItems;
    return report;
  }
  ModuleProfile loaded;
  reloadProfile(ctx, loaded, ctx.profilePath, names);
  if (!loaded.message.empty()) {
    report.error = loaded.message;
    return report;
  }
  report.names = loaded.enabledModules;
  report.entries = std::move(loaded.entries);
  if (action == Action::Preview) {
    if (ctx.running) report.needRestart = diffConfig(*ctx.running, loaded).restartItems;
    report.active = ctx.runningModules;
    return report;
  }
  report.error = saveModuleList(ctx.profilePath, report.names);
  if (!report.error.empty()) return report;
  control::ControlFacade::ReloadReport applied;
  applyReload(ctx, applied, loaded);
  report.applied = std::move(applied.applied);
  report.needRestart = std::move(applied.needRestart);
  report.active = ctx.runningModules;
  return report;
}

size_t reclaimRetired(ReloadContext& ctx, uint64_t nowMs) {
  if (!ctx.outboundTable || ctx.outboundTable->retired.empty()) return 0;
  OutboundTable& table = *ctx.outboundTable;
  std::vector<ConnTable::Entry> live =
      ctx.facade && ctx.facade->connTable ? ctx.facade->connTable->active() : std::vector<ConnTable::Entry>{};

  // Name -> the underlying proxies its entries dial through.
  std::unordered_map<std::string, std::vector<std::string>> underlying;
  auto addUnderlying = [&underlying](const ProxySlot& s) {
    std::string_view u = underlyingProxyOf(s.entry);
    if (!u.empty()) underlying[s.entry.name].emplace_back(u);
  };
  for (const ProxySlot& s : table.proxySlots) addUnderlying(s);
  for (const RetiredGeneration& g : table.retired)
    for (const ProxySlot& s : g.proxies) addUnderlying(s);

  // Every live connection counts, not only those that look older than the
  // retirement: the wall clock can step, and keeping a slot a little longer
  // costs only memory while freeing one under a relay is a crash.
  std::unordered_set<std::string> inUse;
  for (const ConnTable::Entry& e : live) {
    inUse.insert(e.meta.policy);
    for (const std::string& n : e.meta.chain) inUse.insert(n);
  }
  std::vector<std::string> todo(inUse.begin(), inUse.end());
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    auto it = underlying.find(n);
    if (it == underlying.end()) continue;
    for (const std::string& u : it->second)
      if (inUse.insert(u).second) todo.push_back(u);
  }

  size_t destroyed = 0, kept = 0;
  for (RetiredGeneration& g : table.retired) {
    if (nowMs < g.retiredMonoMs || nowMs - g.retiredMonoMs < kRetireGraceMs) continue;
    std::vector<ProxySlot> keepProxies;
    for (ProxySlot& s : g.proxies) {
      if (inUse.count(s.entry.name)) {
        keepProxies.push_back(std::move(s));
        ++kept;
      } else {
        ++destroyed;
      }
    }
    std::vector<GroupSlot> keepGroups;
    for (GroupSlot& s : g.groups) {
      if (inUse.count(s.entry.name)) {
        keepGroups.push_back(std::move(s));
        ++kept;
      } else {
        ++destroyed;
      }
    }
    // Groups go first: they may hold members among the proxies.
    g.groups = std::move(keepGroups);
    g.proxies = std::move(keepProxies);
  }
  std::erase_if(table.retired, [](const RetiredGeneration& g) { return g.proxies.empty() && g.groups.empty(); });
  if (destroyed > 0) {
    logInfo("[reload] reclaimed {} retired outbound(s)/group(s){}", destroyed,
            kept > 0 ? ", " + std::to_string(kept) + " still in use and kept" : std::string());
    releaseFreeMemory();
  }
  return destroyed;
}

}  // namespace quor::app
