// Building the rule router from a loaded profile, and the checks profile
// validation runs on module [Rule] lines.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "rules/rule_router.h"

namespace quor {

class MmdbReader;
struct NetworkState;

struct RouterReaders {
  const MmdbReader* geoIp = nullptr;  // handed on only when a database is open
  const MmdbReader* asn = nullptr;
  const NetworkState* network = nullptr;
};

// A fresh router with the databases, the network, the listeners' inbound
// ports and every [Rule] line; logs "routing ready" unless a collector is open.
void buildRuleRouter(const RouterReaders& readers, std::shared_ptr<RuleRouter>& out, const Config& profile);

// Only the RULE-SET and logic rules, with warnings collected and discarded:
// enough for RuleRouter::findRuleSet when DNS rules are checked.
std::shared_ptr<RuleRouter> buildRuleSetRouter(const Config& profile);

// Checks module [Rule] lines one by one against one scratch router.
class RuleLineCheck {
 public:
  // "" when the rule engine keeps the line, else the validation message.
  std::string check(const RuleCfg& rule);

 private:
  RuleRouter scratch_;
};

}  // namespace quor
