// A scratch DNS rule table that accepts what the resolver's rule table
// accepts, for checking module DNS rules before they are applied.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace quor {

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
