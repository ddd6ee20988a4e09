#include "config/dns_rule_check.h"

#include "core/ascii.h"

namespace quor {

bool ScratchDnsRules::add(std::string_view kind, std::string_view value, std::string_view group) {
  std::string k = toLowerAscii(kind);
  if (k == "domain" || k == "domain-suffix" || k == "domain-keyword") return !value.empty();
  if (k == "final") return true;
  if (k != "rule-set") return false;
  ruleSets_.push_back({std::string(value), toLowerAscii(value) == "lan"});
  return true;
}

std::vector<std::string> ScratchDnsRules::pruneUnknownRuleSets() {
  std::vector<std::string> removed;
  std::vector<RuleSetRule> kept;
  for (auto& r : ruleSets_) {
    if (r.builtin || (lookup_ && lookup_(r.name))) {
      kept.push_back(std::move(r));
    } else {
      removed.push_back(r.name);
    }
  }
  ruleSets_ = std::move(kept);
  return removed;
}

}  // namespace quor
