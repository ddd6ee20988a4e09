#include "app/config_check.h"

#include <filesystem>
#include <optional>
#include <set>
#include <unordered_set>

#include "app/profile_validation.h"
#include "config/group_expansion.h"
#include "config/load_profile.h"
#include "config/proxy_override.h"
#include "config/underlying_chain.h"
#include "mitm/rules.h"
#include "script/script_rules.h"
#include "rules/rule_router.h"
#include "subscription/subscription_import.h"

namespace quor::app {

using Report = control::ControlFacade::ValidateReport;
using Issue = control::ControlFacade::ValidateIssue;

void addCollectedIssues(Report& report, const ConfigDiagnostics& collector, const std::string& stage,
                        const std::string& name, bool failed) {
  bool anyError = false;
  for (const ConfigDiagnostics::Entry& e : collector.entries) {
    if (failed || e.level == LogLevel::Error) {
      report.errors.push_back({stage, name, e.message});
      anyError = true;
    } else {
      report.warnings.push_back({stage, name, e.message});
    }
  }
  if (failed && !anyError) report.errors.push_back({stage, name, "建不出来"});
}

namespace {

std::string lineName(const std::string& section, size_t n) { return "[" + section + "] #" + std::to_string(n); }

template <typename Parser>
void checkRewriteSection(Report& report, const std::string& section, const std::vector<std::string>& lines,
                         Parser& parser) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string error;
    if (!parser.add(lines[i], error)) report.errors.push_back({"mitm", lineName(section, i + 1), error + "：" + lines[i]});
  }
}

}  // namespace

void checkMitmAndScriptLines(Report& report, const ModuleProfile& profile, const std::string& stateFolder,
                             const std::string& profilePath) {
  ConfigDiagnostics collector;
  mitm::Rules rules;
  for (const std::string& bad : rules.setHostnames(profile.mitm.hostname))
    report.errors.push_back({"mitm", "[MITM] hostname", "主机名写法不对：" + bad});
  checkRewriteSection(report, "URL Rewrite", profile.mitm.urlRewriteLines, rules.urlRewriter);
  checkRewriteSection(report, "Header Rewrite", profile.mitm.headerRewriteLines, rules.headerRewriter);
  checkRewriteSection(report, "Map Local", profile.mitm.mapLocalLines, rules.localMapper);
  checkRewriteSection(report, "Body Rewrite", profile.mitm.bodyRewriteLines, rules.bodyRewriter);

  script::Rules scripts;
  scripts.cacheDir = (std::filesystem::path(stateFolder) / "script-cache").string();
  const std::string profileFolder = std::filesystem::path(profilePath).parent_path().string();
  const std::vector<std::string>& lines = profile.mitm.scriptLines;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name = lines[i].substr(0, lines[i].find('='));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    auto base = profile.mitm.scriptBaseDirs.find(name);
    std::string error;
    if (!scripts.add(lines[i], base != profile.mitm.scriptBaseDirs.end() ? base->second : profileFolder, error) &&
        error != script::kNotDownloadedYet)
      report.errors.push_back({"mitm", lineName("Script", i + 1), error + "：" + lines[i]});
  }
}

Report checkConfig(const ConfigCheckContext& ctx, const std::string& text, const std::string& givenPath) {
  Report report;
  const std::string path = givenPath.empty() ? ctx.profilePath : givenPath;
  ModuleProfile scratch;
  {
    std::optional<ConfigDiagnostics> collector(std::in_place);
    loadProfile(scratch, path, std::string_view(text));
    if (scratch.message.empty()) scratch.message = validateProfile(scratch, ctx.stateFolder);
    if (!scratch.message.empty()) {
      report.errors.push_back({"module", "", scratch.message});
      return report;
    }
    subscription::loadCachedSubscriptions(scratch);
    addCollectedIssues(report, *collector, "parse", "", false);
  }

  {
    ConfigDiagnostics quiet;  // the override report goes into issues, not the log
    OverrideReport overrides = applyProxyOverrides(scratch);
    for (const std::string& target : overrides.unmatched)
      report.warnings.push_back(
          {"override", target, "[Proxy Override] 找不到这个节点（名字写错，或订阅还没拉到）"});
  }

  GroupExpandReport expanded = expandProxyGroups(scratch.proxyGroups, scratch.proxies);
  for (const std::string& w : expanded.warnings) report.warnings.push_back({"group", "", w});
  for (const std::string& e : expanded.errors) report.errors.push_back({"group", "", e});
  if (!expanded.errors.empty()) return report;

  std::unordered_set<std::string> ownGroups;
  for (const ProxyGroupCfg& g : scratch.proxyGroups) ownGroups.insert(g.name);
  addGlobalGroup(scratch.proxyGroups, scratch.proxies);

  if (ctx.proxyBuilder && ctx.groupBuilder) {
    ConfigDiagnostics quiet;
    // The profile's own rules are reported one by one in the rule stage.
    std::erase_if(scratch.recordedLines, [&path](const RecordedProfileLine& l) { return l.location.file == path; });
    std::string bad = validatePolicyRefs(ctx.proxyBuilder, ctx.groupBuilder, scratch);
    if (!bad.empty()) {
      report.errors.push_back({"module", "", bad});
      return report;
    }
  }

  std::unordered_set<std::string> buildable(ctx.builtinNames.begin(), ctx.builtinNames.end());
  std::unordered_set<std::string> builtProxies;
  UnderlyingChainScope chains(scratch);
  for (const OutboundCfg& p : scratch.proxies) {
    ConfigDiagnostics collector;
    bool built = false;
    {
      ProxySlot slot;
      built = ctx.proxyBuilder && ctx.proxyBuilder(scratch, p, slot) && slot.outbound;
    }
    addCollectedIssues(report, collector, "proxy", p.name, !built);
    if (built) {
      ++report.proxies;
      buildable.insert(p.name);
      builtProxies.insert(p.name);
    }
  }
  std::vector<const ProxyGroupCfg*> builtGroups;
  for (const ProxyGroupCfg& g : scratch.proxyGroups) {
    ConfigDiagnostics collector;
    bool built = false;
    {
      GroupSlot slot;
      built = ctx.groupBuilder && ctx.groupBuilder(scratch, g, slot) && slot.outbound;
    }
    addCollectedIssues(report, collector, "group", g.name, !built);
    if (built) {
      ++report.groups;
      buildable.insert(g.name);
      builtGroups.push_back(&g);
    }
  }
  for (const ProxyGroupCfg* g : builtGroups) {
    if (!ownGroups.count(g->name)) continue;
    for (const std::string& m : g->members)
      if (!buildable.count(m))
        report.warnings.push_back({"group", g->name, "成员 '" + m + "' 不存在或建不出来，装配时会被略过"});
  }
  for (const OutboundCfg& p : scratch.proxies) {
    std::string_view u = underlyingProxyOf(p);
    if (u.empty() || isBuiltinPolicy(u) || !builtProxies.count(p.name)) continue;
    if (!buildable.count(std::string(u)))
      report.errors.push_back(
          {"proxy", p.name, "前置代理 '" + std::string(u) + "' 建不出来，经它的连接都会失败"});
  }

  if (ctx.buildRouter) {
    ConfigDiagnostics collector;
    std::shared_ptr<RuleRouter> router = ctx.buildRouter(scratch);
    report.rules = router ? router->rules().size() : 0;
    addCollectedIssues(report, collector, "rule", "", false);
  }

  checkMitmAndScriptLines(report, scratch, ctx.stateFolder, path);

  for (const RuleCfg& r : scratch.rules)
    if (!r.policy.empty() && !buildable.count(r.policy))
      report.errors.push_back({"rule", r.policy, "规则 " + r.kind + "," + r.value + " 指向不存在（或建不出来）的策略"});

  report.ok = report.errors.empty();
  return report;
}

}  // namespace quor::app
