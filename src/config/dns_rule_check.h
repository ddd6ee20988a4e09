// Stand-ins that let module DNS rules be checked without the rule engine:
// the rule-set names a profile's [Rule] lines define, and a scratch DNS rule
// table that accepts what the resolver's rule table accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace quor {

// Rule sets of the RULE-SET rules (also inside AND/OR/NOT) of a rule list,
// known by their value or by the name the router gives them.
class RuleSetNameIndex {
 public:
  explicit RuleSetNameIndex(const std::vector<RuleCfg>& rules);
  bool contains(std::string_view name) const;

  // Last path component without extension, reduced to safe characters.
  static std::string baseName(std::string_view source);

 private:
  void addRule(std::string_view kind, std::string_view value, int depth);
  void addRuleSet(std::string_view value);
  std::string uniqueName(std::string_view source) const;

  std::vector<std::pair<std::string, std::string>> sources_;  // (value, name)
};

class ScratchDnsRules {
 public:
  using Lookup = std::function<bool(std::string_view name)>;

  explicit ScratchDnsRules(Lookup lookup) : lookup_(std::move(lookup)) {}
  // DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, RULE-SET or FINAL in any letter
  // case; the domain kinds need a value.
  bool add(std::string_view kind, std::string_view value, std::string_view group);
  // Removes the RULE-SET rules whose set is unknown and returns their names.
  std::vector<std::string> pruneUnknownRuleSets();

 private:
  struct RuleSetRule {
    std::string name;
    bool builtin = false;
  };
  Lookup lookup_;
  std::vector<RuleSetRule> ruleSets_;
};

}  // namespace quor
