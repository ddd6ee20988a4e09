#include "dns/dns_rules.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/endpoint.h"
#include "rules/process_ctx.h"
#include "rules/rule_set.h"

namespace quor {

DnsRules::DnsRules() = default;
DnsRules::~DnsRules() = default;

size_t DnsRules::internGroup(std::string name) {
  for (size_t i = 0; i < groupNames_.size(); ++i)
    if (groupNames_[i] == name) return i;
  groupNames_.push_back(std::move(name));
  return groupNames_.size() - 1;
}

std::optional<DnsTarget> DnsRules::findGroup(std::string_view name) const {
  if (name == "default") return DnsTarget{};
  for (size_t i = 0; i < groupNames_.size(); ++i)
    if (groupNames_[i] == name) {
      DnsTarget t;
      t.kind = 1;
      t.index = i;
      return t;
    }
  return std::nullopt;
}

bool DnsRules::add(std::string_view kindText, std::string value, DnsTarget target) {
  Rule r;
  if (equalsIgnoreCase(kindText, "DOMAIN")) r.kind = 0;
  else if (equalsIgnoreCase(kindText, "DOMAIN-SUFFIX")) r.kind = 1;
  else if (equalsIgnoreCase(kindText, "DOMAIN-KEYWORD")) r.kind = 2;
  else if (equalsIgnoreCase(kindText, "RULE-SET")) r.kind = 3;
  else if (equalsIgnoreCase(kindText, "FINAL")) r.kind = 4;
  else return false;
  if (r.kind <= 2) {
    value = toLowerAscii(value);
    if (value.empty()) return false;
  }
  if (r.kind == 3) {
    auto set = std::make_unique<RuleSet>();
    if (set->openBuiltin(value)) r.ownSet = std::move(set);
  }
  r.value = std::move(value);
  r.target = std::move(target);
  r.target.pending = false;
  rules_.push_back(std::move(r));
  return true;
}

bool DnsRules::setHostServer(std::string_view rawName, DnsTarget target) {
  std::string name = toLowerAscii(rawName);
  if (name.empty()) return false;
  if (name.size() > 2 && name.compare(0, 2, "*.") == 0 && name.find('*', 1) == std::string::npos) {
    std::string suffix = name.substr(1);
    auto it = std::find_if(hostSuffixes_.begin(), hostSuffixes_.end(), [&](auto& p) { return p.first == suffix; });
    if (it != hostSuffixes_.end()) it->second = std::move(target);
    else hostSuffixes_.emplace_back(std::move(suffix), std::move(target));
    std::stable_sort(hostSuffixes_.begin(), hostSuffixes_.end(),
                     [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
    return true;
  }
  if (name.find('*') != std::string::npos) return false;
  hostExact_[name] = std::move(target);
  return true;
}

void DnsRules::clearHostServers() {
  hostExact_.clear();
  hostSuffixes_.clear();
}

std::vector<std::string> DnsRules::pruneUnknownRuleSets() {
  std::vector<std::string> removed;
  std::vector<Rule> kept;
  for (auto& r : rules_) {
    if (r.kind == 3 && !r.ownSet && (!ruleSetLookup_ || !ruleSetLookup_(r.value).has_value())) {
      removed.push_back(r.value);
      continue;
    }
    kept.push_back(std::move(r));
  }
  rules_ = std::move(kept);
  return removed;
}

DnsTarget DnsRules::pickServer(std::string_view rawName) const {
  std::string name = toLowerAscii(rawName);
  while (!name.empty() && name.back() == '.') name.pop_back();  // same name as without the dot
  if (name.empty()) return DnsTarget{};
  if (auto it = hostExact_.find(name); it != hostExact_.end()) return it->second;
  for (auto& [suffix, target] : hostSuffixes_) {
    if (suffix.size() < name.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return target;
  }
  bool pending = false;
  for (auto& r : rules_) {
    bool hit = false;
    switch (r.kind) {
      case 0: hit = name == r.value; break;
      case 1:
        hit = name.size() >= r.value.size() &&
              name.compare(name.size() - r.value.size(), r.value.size(), r.value) == 0 &&
              (name.size() == r.value.size() || name[name.size() - r.value.size() - 1] == '.');
        break;
      case 2: hit = name.find(r.value) != std::string::npos; break;
      case 3: {
        const RuleSet* set = r.ownSet.get();
        if (!set && ruleSetLookup_) {
          auto found = ruleSetLookup_(r.value);
          if (found) {
            set = *found;
            if (!set) pending = true;
          }
        }
        if (set) hit = set->match(Endpoint::fromHost(name, 0), ProcessCtx{}, 0);
        break;
      }
      case 4: hit = true; break;
      default: break;
    }
    if (hit) {
      DnsTarget t = r.target;
      t.pending = pending;
      return t;
    }
  }
  DnsTarget t;
  t.pending = pending;
  return t;
}

}  // namespace quor
