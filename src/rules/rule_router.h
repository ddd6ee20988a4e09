// The ordered routing rules of a profile in compiled form, and the
// first-match walk over them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ip_prefix.h"
#include "core/regex.h"
#include "rules/net_condition.h"
#include "rules/router.h"
#include "rules/rule_kind.h"
#include "rules/rule_set.h"

namespace quor {

class MmdbReader;

struct RuleEntry {
  RuleKind kind = RuleKind::Match;
  std::string value;
  std::string ruleSetName;  // RULE-SET: the name the set is known by
  std::string policy;
  IpPrefix prefix;  // IP-CIDR, IP-CIDR6, SRC-IP
  uint32_t asn = 0;
  bool prefixValid = false;
  bool noResolve = false;
  std::optional<Regex> regex;
  // Empty while a remote set is not loaded; rules naming one URL share it.
  std::shared_ptr<RuleSet> ruleSet;
  NetCondition condition;
  std::vector<PortRange> ports;
  std::vector<RuleEntry> children;  // AND, OR, NOT
};

class RuleRouter final : public Router {
 public:
  // Logic rules nest at most this deep (a top-level AND, OR or NOT is level
  // 1); a deeper line is dropped whole.
  static constexpr size_t kMaxLogicDepth = 32;

  struct RemoteRuleSet {
    std::string url;
    std::string name;
    uint64_t index = 0;
  };
  struct RuleRow {
    RuleKind kind;
    std::string value;
    std::string ruleSetName;
    std::string policy;
  };

  RuleRouter() = default;
  RuleRouter(const RuleRouter&) = delete;
  RuleRouter& operator=(const RuleRouter&) = delete;

  // Compiles and appends one rule, or drops it with a warning.
  void addRule(RuleKind kind, std::string value, std::string policy, bool noResolve);

  std::string_view match(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                         const ProcessCtx& ctx) const override;
  std::string_view matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                  LookupFlags* flags, const ProcessCtx& ctx) const override;

  std::vector<RuleRow> describeRules() const;
  size_t ruleCount() const { return rules_.size(); }
  const std::vector<RuleEntry>& rules() const { return rules_; }

  // No value: no RULE-SET rule has this name or value. A null pointer: the
  // rule exists but its set is not loaded (a remote set still downloading).
  std::optional<const RuleSet*> findRuleSet(std::string_view name) const;

  // One entry per URL, however many rules name it.
  const std::vector<RemoteRuleSet>& remoteSets() const { return remoteSets_; }
  // Attaches the set to every rule of that URL (an empty set detaches).
  bool installRemoteSet(uint64_t index, std::unique_ptr<RuleSet> set);
  // The same with a set another router holds too (a reload that kept it).
  bool shareRemoteSet(uint64_t index, std::shared_ptr<RuleSet> set);
  const RuleSet* ruleSetAt(uint64_t index) const;
  std::shared_ptr<RuleSet> sharedRuleSetAt(uint64_t index) const;

  // Set by whoever builds the router, before matching starts.
  void setNetwork(const NetworkState* network) { network_ = network; }
  void setInboundPorts(std::unordered_map<std::string, uint16_t> ports) { inboundPorts_ = std::move(ports); }
  void setInboundPort(std::string name, uint16_t port) { inboundPorts_[std::move(name)] = port; }
  void setCountryDb(const MmdbReader* db) { countryDb_ = db; }
  void setAsnDb(const MmdbReader* db) { asnDb_ = db; }
  const MmdbReader* countryDb() const { return countryDb_; }
  const MmdbReader* asnDb() const { return asnDb_; }
  bool hasHttpRules() const { return hasHttpRules_; }
  // GEOIP rules kept, logic rules' parts included.
  size_t geoIpRuleCount() const { return geoIpRules_; }

  std::string uniqueRuleSetName(std::string_view source) const;

 private:
  struct MatchContext;

  bool compileRule(RuleEntry& rule, std::vector<size_t> path);
  bool compileLogicRule(RuleEntry& rule, const std::vector<size_t>& path);
  bool registerRuleSet(RuleEntry& rule, const std::vector<size_t>& path);
  std::string_view evaluate(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                            LookupFlags* flags, const ProcessCtx& ctx) const;
  MatchResult matchRule(const RuleEntry& rule, MatchContext& mc) const;
  RuleEntry* ruleAtPath(const std::vector<size_t>& path);
  const RuleEntry* ruleAtPath(const std::vector<size_t>& path) const;

  std::vector<RuleEntry> rules_;
  std::vector<RemoteRuleSet> remoteSets_;
  std::vector<std::vector<std::vector<size_t>>> remotePaths_;  // per remote set: the paths of its rules
  std::vector<std::pair<std::string, std::string>> ruleSetSources_;  // (source, name)
  const NetworkState* network_ = nullptr;
  std::unordered_map<std::string, uint16_t> inboundPorts_;
  const MmdbReader* countryDb_ = nullptr;
  const MmdbReader* asnDb_ = nullptr;
  bool hasHttpRules_ = false;
  size_t geoIpRules_ = 0;
};

}  // namespace quor
