// Split DNS: which DNS server group (or fixed address) answers a name, from
// the [Host] server entries, the [Host] wildcard addresses and the
// [DNS Rule] lines. Only name-based rules exist: DNS is decided before any
// address is known.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor {

class RuleSet;

struct DnsTarget {
  int32_t kind = 0;  // 0 default upstreams, 1 a server group, 2 a fixed address
  uint64_t index = 0;
  std::string address;
  bool ipv6 = false;
  bool pending = false;  // a RULE-SET met on the way is still downloading
};

class DnsRules {
 public:
  // No value: no such rule set; a null pointer: known but not loaded yet.
  using RuleSetLookup = std::function<std::optional<const RuleSet*>(std::string_view name)>;

  DnsRules();
  ~DnsRules();
  DnsRules(const DnsRules&) = delete;
  DnsRules& operator=(const DnsRules&) = delete;

  size_t internGroup(std::string name);
  std::optional<DnsTarget> findGroup(std::string_view name) const;
  bool add(std::string_view kindText, std::string value, DnsTarget target);
  bool setHostServer(std::string_view name, DnsTarget target);
  void clearHostServers();
  void setRuleSetLookup(RuleSetLookup lookup) { ruleSetLookup_ = std::move(lookup); }
  std::vector<std::string> pruneUnknownRuleSets();
  DnsTarget pickServer(std::string_view name) const;

  bool isEmpty() const { return hostExact_.empty() && hostSuffixes_.empty() && rules_.empty(); }
  bool hasAnything() const { return !isEmpty(); }
  const std::vector<std::string>& groupNames() const { return groupNames_; }
  size_t ruleCount() const { return rules_.size(); }

 private:
  struct Rule {
    int32_t kind = 0;  // 0 DOMAIN, 1 DOMAIN-SUFFIX, 2 DOMAIN-KEYWORD, 3 RULE-SET, 4 FINAL
    std::string value;
    DnsTarget target;
    std::unique_ptr<RuleSet> ownSet;
  };
  std::vector<std::string> groupNames_;
  std::unordered_map<std::string, DnsTarget> hostExact_;
  std::vector<std::pair<std::string, DnsTarget>> hostSuffixes_;
  std::vector<Rule> rules_;
  RuleSetLookup ruleSetLookup_;
};

}  // namespace quor
