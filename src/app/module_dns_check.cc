#include "app/module_dns_check.h"

#include <map>
#include <memory>
#include <set>

#include "config/dns_rule_check.h"
#include "config/dns_upstream.h"
#include "core/config_diagnostics.h"
#include "rules/build_rule_router.h"
#include "rules/rule_router.h"

namespace quor::app {

std::string validateModuleDns(const ModuleProfile& profile) {
  bool anyDnsRule = false;
  std::map<std::string, const ModuleEntry*> moduleGroups;  // first effective line per group
  for (const auto& e : profile.entries) {
    if (e.location.section == "DNS Rule") anyDnsRule = true;
    if (e.location.section == "DNS Server" && e.effective) moduleGroups.emplace(e.key, &e);
  }
  if (!anyDnsRule && moduleGroups.empty()) return {};

  std::set<std::string, std::less<>> accepted;
  for (const auto& [name, servers] : profile.dnsServers) {
    if (name == "default" || accepted.count(name)) continue;
    ConfigDiagnostics diag;
    std::string via;
    DnsUpstreams up = buildDnsUpstreams(takeViaOption(servers, via), profile, name);
    auto own = moduleGroups.find(name);
    if (own != moduleGroups.end()) {
      std::string where = own->second->location.toString();
      if (!diag.entries.empty()) return where + " " + diag.entries.front().message;
      if (!up.configured()) return where + " missing DNS upstream";
      for (const auto& item : servers) {
        if (item == "via=") return where + " missing via outbound";
      }
    }
    if (up.configured()) accepted.insert(name);
  }
  if (!anyDnsRule) return {};

  // A scratch router built from the profile's rules names its rule sets the
  // way the running one will.
  std::shared_ptr<RuleRouter> ruleSets;
  ScratchDnsRules scratch([&](std::string_view name) {
    if (!ruleSets) {
      ConfigDiagnostics quiet;
      ruleSets = buildRuleSetRouter(profile);
    }
    return ruleSets && ruleSets->findRuleSet(name).has_value();
  });
  for (const auto& e : profile.entries) {
    if (e.location.section != "DNS Rule" || !e.rule) continue;
    const RuleCfg& r = *e.rule;
    std::string where = e.location.toString();
    if (r.policy != "default" && !accepted.count(r.policy)) {
      return where + " unknown DNS server group: " + r.policy;
    }
    if (!scratch.add(r.kind, r.value, r.policy)) return where + " unsupported DNS rule: " + r.kind;
    auto unknown = scratch.pruneUnknownRuleSets();
    if (!unknown.empty()) return where + " unknown DNS rule set: " + unknown.front();
  }
  return {};
}

}  // namespace quor::app
