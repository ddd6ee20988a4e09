#include "rules/rule_router.h"

#include <algorithm>

#include "core/fnv_hash.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "rules/mmdb_reader.h"
#include "rules/process_match.h"
#include "rules/text_util.h"

namespace quor {
namespace {

// The text between the outer parentheses, when the first '(' closes at the end.
std::optional<std::string_view> stripOuterParens(std::string_view text) {
  text = trimWhite(text);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (--depth < 0) return std::nullopt;
      if (depth == 0 && i + 1 != text.size()) return std::nullopt;
    }
  }
  if (depth != 0) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

std::vector<std::string_view> splitTopLevel(std::string_view list) {
  std::vector<std::string_view> out;
  if (trimWhite(list).empty()) return out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trimWhite(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trimWhite(list.substr(start)));
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether the text after a '(' opens an AND, OR or NOT sub-rule: the keyword,
// then a comma, blanks allowed around it as the sub-rule split trims them.
bool opensLogicSubRule(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && isWhite(rest[i])) ++i;
  rest.remove_prefix(i);
  size_t word = rest.starts_with("AND") || rest.starts_with("NOT") ? 3 : rest.starts_with("OR") ? 2 : 0;
  if (word == 0) return false;
  for (i = word; i < rest.size() && isWhite(rest[i]); ++i) {
  }
  return i < rest.size() && rest[i] == ',';
}

// The nesting of logic rules in a sub-rule list, found in one pass before the
// recursive compile, so a hostile line costs neither stack nor repeated splits.
// It never counts less than the compile would nest; it may count more only
// when a value such as a regex holds "(AND," itself.
bool logicNestingExceeds(std::string_view list, size_t limit) {
  std::vector<bool> opened;  // per open '(': whether it opened a logic sub-rule
  size_t depth = 1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '(') {
      bool logic = opensLogicSubRule(list.substr(i + 1));
      opened.push_back(logic);
      if (logic && ++depth > limit) return true;
    } else if (list[i] == ')' && !opened.empty()) {
      if (opened.back()) --depth;
      opened.pop_back();
    }
  }
  return false;
}

bool portIn(const std::vector<PortRange>& ports, uint16_t port) {
  for (const auto& [lo, hi] : ports)
    if (port >= lo && port <= hi) return true;
  return false;
}

}  // namespace

struct RuleRouter::MatchContext {
  const Endpoint& target;
  const ProcessCtx& ctx;
  std::string_view inbound;
  LookupFlags* flags;
  uint8_t addr[16] = {};
  bool v6 = false;
  bool hasAddr = false;
  uint32_t asn = 0;
  bool asnLooked = false;
  uint8_t src[16] = {};
  bool srcV6 = false;
  int srcState = 0;  // 0 not parsed, 1 parsed, 2 unparsable

  uint32_t asnOf(const MmdbReader* db) {
    if (!asnLooked) {
      asnLooked = true;
      std::string_view org;
      if (!db || !db->lookupAsn(target.ip, asn, org)) asn = 0;
    }
    return asn;
  }
};

std::string RuleRouter::uniqueRuleSetName(std::string_view source) const {
  std::string base = ruleSetBaseName(source);
  for (const auto& [src, name] : ruleSetSources_) {
    if (name != base) continue;
    if (src == source) return base;
    return fmt::format("{}-{:08x}", base, static_cast<uint32_t>(fnv1a64(source)));
  }
  return base;
}

void RuleRouter::addRule(RuleKind kind, std::string value, std::string policy, bool noResolve) {
  RuleEntry e;
  e.kind = kind;
  e.value = std::move(value);
  e.policy = std::move(policy);
  e.noResolve = noResolve;
  size_t n1 = remoteSets_.size(), n2 = remotePaths_.size(), n3 = ruleSetSources_.size();
  bool http = hasHttpRules_;
  if (!compileRule(e, {rules_.size()})) {
    // A logic rule may have registered sets of earlier sub-rules.
    remoteSets_.resize(n1);
    remotePaths_.resize(n2);
    for (auto& paths : remotePaths_)
      std::erase_if(paths, [this](const std::vector<size_t>& p) { return p.front() == rules_.size(); });
    ruleSetSources_.resize(n3);
    hasHttpRules_ = http;
    return;
  }
  rules_.push_back(std::move(e));
}

bool RuleRouter::registerRuleSet(RuleEntry& rule, const std::vector<size_t>& path) {
  rule.ruleSetName = uniqueRuleSetName(rule.value);
  auto set = std::make_unique<RuleSet>();
  if (set->openBuiltin(rule.value)) {
    rule.ruleSet = std::move(set);
    rule.ruleSetName = "LAN";
  } else if (!startsWith(rule.value, "http://") && !startsWith(rule.value, "https://")) {
    if (!set->openFile(rule.value)) {
      logWarn("rule set '{}' could not be opened, dropped (startup continues)", shownValue(rule.value));
      return false;
    }
    rule.ruleSet = std::move(set);
  } else if (auto same = std::find_if(remoteSets_.begin(), remoteSets_.end(),
                                      [&rule](const RemoteRuleSet& s) { return s.url == rule.value; });
             same != remoteSets_.end()) {
    remotePaths_[same->index].push_back(path);  // one download serves every rule of the URL
  } else {
    remoteSets_.push_back({rule.value, rule.ruleSetName, remoteSets_.size()});
    remotePaths_.push_back({path});
  }
  ruleSetSources_.emplace_back(rule.value, rule.ruleSetName);
  return true;
}

bool RuleRouter::compileRule(RuleEntry& rule, std::vector<size_t> path) {
  std::string_view keyword = ruleKindName(rule.kind);
  switch (rule.kind) {
    case RuleKind::Domain:
    case RuleKind::DomainSuffix:
    case RuleKind::DomainKeyword:
    case RuleKind::Match:
      return true;
    case RuleKind::DomainRegex:
    case RuleKind::UrlRegex:
      if (rule.value.empty()) {
        logWarn("{} rule has empty value, dropped", keyword);
        return false;
      }
      rule.regex = compileRegex(rule.value, rule.kind == RuleKind::DomainRegex);
      if (!rule.regex) return false;
      if (rule.kind == RuleKind::UrlRegex) hasHttpRules_ = true;
      return true;
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
      rule.prefixValid = IpPrefix::parse(rule.value, rule.prefix);
      if (!rule.prefixValid) {
        logWarn("rule CIDR '{}' is invalid, dropped", shownValue(rule.value));
        return false;
      }
      return true;
    case RuleKind::GeoIp:
      if (rule.value.size() != 2) {
        bool lan = equalsIgnoreCase(rule.value, "lan") || equalsIgnoreCase(rule.value, "private");
        logWarn("GEOIP rule value '{}' is not a two-letter country code, will never match{}", shownValue(rule.value),
                lan ? "; for LAN direct write RULE-SET,LAN,DIRECT (built-in rule set)" : "");
      }
      ++geoIpRules_;
      return true;
    case RuleKind::IpAsn:
      rule.asn = parseAsn(rule.value);
      if (rule.asn == 0) {
        logWarn("invalid IP-ASN rule value '{}', dropped", shownValue(rule.value));
        return false;
      }
      return true;
    case RuleKind::RuleSet:
      return registerRuleSet(rule, path);
    case RuleKind::ProcessName:
    case RuleKind::ProcessNameWildcard:
    case RuleKind::ProcessNameRegex:
    case RuleKind::ProcessPath:
    case RuleKind::ProcessPathWildcard:
    case RuleKind::ProcessPathRegex:
      if (rule.value.empty()) {
        logWarn("{} rule has empty value, dropped", keyword);
        return false;
      }
      if (rule.kind == RuleKind::ProcessNameRegex || rule.kind == RuleKind::ProcessPathRegex) {
        rule.regex = compileRegex(rule.value, false);
        if (!rule.regex) return false;
      }
      // No program is named "*": the pattern was meant for the -WILDCARD kind.
      if ((rule.kind == RuleKind::ProcessName || rule.kind == RuleKind::ProcessPath) &&
          rule.value.find_first_of("*?") != std::string::npos)
        logWarn("{} rule value '{}' holds * or ? but is compared literally, will never match a pattern; use "
                "{}-WILDCARD for a pattern",
                keyword, shownValue(rule.value), keyword);
      return true;
    case RuleKind::Subnet:
      if (!NetCondition::parse(rule.value, rule.condition)) {
        logWarn(
            "SUBNET rule condition '{}' is invalid (SSID: / BSSID: / ROUTER: / TYPE: + value; bare value treated as "
            "SSID), dropped",
            shownValue(rule.value));
        return false;
      }
      return true;
    case RuleKind::DestPort:
    case RuleKind::InPort: {
      auto ports = parseRulePorts(rule.value);
      if (!ports) {
        logWarn("{} rule port '{}' is invalid (single / 'a-b' range / '/' separated list, 0-65535), dropped", keyword,
                shownValue(rule.value));
        return false;
      }
      rule.ports = std::move(*ports);
      return true;
    }
    case RuleKind::SrcIp:
      rule.prefixValid = IpPrefix::parse(rule.value, rule.prefix);
      if (!rule.prefixValid) {
        logWarn("SRC-IP rule value '{}' is not an IP or CIDR, dropped", shownValue(rule.value));
        return false;
      }
      return true;
    case RuleKind::UserAgent:
      if (rule.value.empty()) {
        logWarn("USER-AGENT rule has empty value, dropped");
        return false;
      }
      hasHttpRules_ = true;
      return true;
    case RuleKind::And:
    case RuleKind::Or:
    case RuleKind::Not:
      return compileLogicRule(rule, path);
  }
  return false;
}

bool RuleRouter::compileLogicRule(RuleEntry& rule, const std::vector<size_t>& path) {
  auto fail = [&](std::string_view reason) {
    logWarn("logic rule {},{} {}, dropping entire rule", ruleKindName(rule.kind), shownValue(rule.value), reason);
    return false;
  };
  if (path.size() > kMaxLogicDepth || (path.size() == 1 && logicNestingExceeds(rule.value, kMaxLogicDepth))) {
    logWarn("logic rule {},{} nests logic rules deeper than {} levels, dropping entire rule", ruleKindName(rule.kind),
            shownValue(rule.value), kMaxLogicDepth);
    return false;
  }
  auto list = stripOuterParens(rule.value);
  if (!list) return fail("sub-rule list is not in '((…),(…))' form");
  for (std::string_view segment : splitTopLevel(*list)) {
    auto inner = stripOuterParens(segment);
    if (!inner) return fail("has a segment not in '(type,value)' form");
    std::vector<std::string_view> parts = splitTopLevel(*inner);
    std::string_view type = parts.empty() ? std::string_view() : parts[0];
    if (type == "FINAL") return fail("cannot contain FINAL");
    auto kind = parseSubRuleKind(type);
    if (!kind) return fail("has an unknown sub-rule type");
    if (parts.size() < 2 || parts[1].empty()) return fail("has a sub-rule with missing value");
    RuleEntry child;
    child.kind = *kind;
    child.value = std::string(parts[1]);
    for (size_t i = 2; i < parts.size(); ++i)
      if (parts[i] == "no-resolve") child.noResolve = true;
    std::vector<size_t> childPath = path;
    childPath.push_back(rule.children.size());
    if (!compileRule(child, std::move(childPath))) return fail("has an invalid sub-rule (see previous warning)");
    rule.children.push_back(std::move(child));
  }
  if (rule.children.empty()) return fail("has no sub-rules");
  if (rule.kind == RuleKind::Not && rule.children.size() > 1)
    return fail("only one sub-rule allowed (to negate multiple conditions write NOT,((OR,(…))))");
  return true;
}

std::string_view RuleRouter::match(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                   const ProcessCtx& ctx) const {
  return evaluate(target, inbound, info, nullptr, ctx);
}

std::string_view RuleRouter::matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                            LookupFlags* flags, const ProcessCtx& ctx) const {
  return evaluate(target, inbound, info, flags, ctx);
}

std::string_view RuleRouter::evaluate(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                      LookupFlags* flags, const ProcessCtx& ctx) const {
  if (flags) *flags = {};
  MatchContext mc{target, ctx, inbound, flags};
  if (!target.ip.empty()) mc.hasAddr = parseIp(target.ip, mc.addr, mc.v6);
  for (const RuleEntry& rule : rules_) {
    if (rule.kind != RuleKind::Match) {
      MatchResult r = matchRule(rule, mc);
      if (r == MatchResult::NeedInfo) return {};
      if (r == MatchResult::NoMatch) continue;
    }
    if (info) {
      info->rule = ruleKindName(rule.kind);
      info->value = (rule.kind == RuleKind::RuleSet && !rule.ruleSetName.empty()) ? std::string_view(rule.ruleSetName)
                                                                                  : std::string_view(rule.value);
    }
    return rule.policy;
  }
  if (info) *info = {"MATCH", {}};
  return "DIRECT";
}

MatchResult RuleRouter::matchRule(const RuleEntry& rule, MatchContext& mc) const {
  const Endpoint& t = mc.target;
  const ProcessCtx& ctx = mc.ctx;
  auto yes = [](bool b) { return b ? MatchResult::Match : MatchResult::NoMatch; };
  auto askDns = [&]() {
    if (!mc.flags || rule.noResolve) return MatchResult::NoMatch;
    mc.flags->needDns = true;
    return MatchResult::NeedInfo;
  };
  auto askProcess = [&]() {
    if (!mc.flags) return MatchResult::NoMatch;
    mc.flags->needProcess = true;
    return MatchResult::NeedInfo;
  };

  switch (rule.kind) {
    case RuleKind::Domain:
      return yes(!t.host.empty() && hostEquals(t.host, rule.value));
    case RuleKind::DomainSuffix:
      return yes(!t.host.empty() && hostHasSuffix(t.host, rule.value));
    case RuleKind::DomainKeyword:
      return yes(!t.host.empty() && hostContains(t.host, rule.value));
    case RuleKind::DomainRegex:
      return yes(!t.host.empty() && rule.regex && rule.regex->search(t.host));
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
      if (mc.hasAddr) return yes(rule.prefixValid && rule.prefix.contains(mc.addr, mc.v6));
      return rule.prefixValid ? askDns() : MatchResult::NoMatch;
    case RuleKind::GeoIp:
      if (!countryDb_) return MatchResult::NoMatch;
      if (mc.hasAddr) return yes(countryDb_->countryMatches(t.ip, rule.value));
      return askDns();
    case RuleKind::IpAsn:
      if (!asnDb_) return MatchResult::NoMatch;
      if (mc.hasAddr) return yes(mc.asnOf(asnDb_) == rule.asn);
      return askDns();
    case RuleKind::RuleSet: {
      const RuleSet* set = rule.ruleSet.get();
      if (!set || set->empty()) return MatchResult::NoMatch;
      uint32_t asn = (mc.hasAddr && asnDb_ && set->hasAsnLines()) ? mc.asnOf(asnDb_) : 0;
      if (set->match(t, ctx, asn)) return MatchResult::Match;
      if (!mc.flags) return MatchResult::NoMatch;
      if (!ctx.processKnown && set->hasProcessLines()) return askProcess();
      if (mc.hasAddr) return MatchResult::NoMatch;
      if (set->needsDns() || (asnDb_ && set->asnNeedsDns())) return askDns();
      return MatchResult::NoMatch;
    }
    case RuleKind::ProcessName:
    case RuleKind::ProcessNameWildcard:
    case RuleKind::ProcessNameRegex:
    case RuleKind::ProcessPath:
    case RuleKind::ProcessPathWildcard:
    case RuleKind::ProcessPathRegex: {
      if (!ctx.processKnown) return askProcess();
      bool byName = rule.kind <= RuleKind::ProcessNameRegex;
      std::string_view subject = byName ? ctx.processName : ctx.processPath;
      if (subject.empty()) return MatchResult::NoMatch;
      switch (rule.kind) {
        case RuleKind::ProcessName: return yes(processNameEquals(subject, rule.value));
        case RuleKind::ProcessNameWildcard: return yes(matchWildcard(subject, rule.value, false));
        case RuleKind::ProcessPath: return yes(processPathEquals(subject, rule.value));
        case RuleKind::ProcessPathWildcard: return yes(matchWildcard(subject, rule.value, true));
        default: return yes(rule.regex && rule.regex->search(subject));
      }
    }
    case RuleKind::Subnet:
      return yes(network_ && NetCondition::matchesPattern(rule.condition, *network_));
    case RuleKind::DestPort:
      return yes(portIn(rule.ports, t.port));
    case RuleKind::InPort: {
      auto it = inboundPorts_.find(std::string(mc.inbound));
      return yes(it != inboundPorts_.end() && portIn(rule.ports, it->second));
    }
    case RuleKind::SrcIp: {
      if (mc.srcState == 0) {
        std::string_view s = ctx.sourceIp;
        if (s.size() > 7 && equalsIgnoreCase(s.substr(0, 7), "::ffff:") && s.find('.') != std::string_view::npos)
          s.remove_prefix(7);
        mc.srcState = (!s.empty() && parseIp(s, mc.src, mc.srcV6)) ? 1 : 2;
      }
      return yes(mc.srcState == 1 && rule.prefix.contains(mc.src, mc.srcV6));
    }
    case RuleKind::UrlRegex:
      return yes(ctx.hasHttp && rule.regex && rule.regex->search(ctx.url));
    case RuleKind::UserAgent:
      return yes(ctx.hasHttp && matchWildcard(ctx.userAgent, rule.value, false));
    case RuleKind::And:
      for (const RuleEntry& c : rule.children) {
        MatchResult r = matchRule(c, mc);
        if (r != MatchResult::Match) return r;
      }
      return MatchResult::Match;
    case RuleKind::Or:
      for (const RuleEntry& c : rule.children) {
        MatchResult r = matchRule(c, mc);
        if (r != MatchResult::NoMatch) return r;
      }
      return MatchResult::NoMatch;
    case RuleKind::Not: {
      if (rule.children.empty()) return MatchResult::NoMatch;
      MatchResult r = matchRule(rule.children.front(), mc);
      if (r == MatchResult::NeedInfo) return r;
      return r == MatchResult::Match ? MatchResult::NoMatch : MatchResult::Match;
    }
    case RuleKind::Match:
      return MatchResult::Match;
  }
  return MatchResult::NoMatch;
}

std::vector<RuleRouter::RuleRow> RuleRouter::describeRules() const {
  std::vector<RuleRow> rows;
  rows.reserve(rules_.size());
  for (const RuleEntry& r : rules_) rows.push_back({r.kind, r.value, r.ruleSetName, r.policy});
  return rows;
}

namespace {
const RuleEntry* findSetRule(const std::vector<RuleEntry>& rules, std::string_view name) {
  for (const RuleEntry& r : rules) {
    if (r.kind == RuleKind::RuleSet && (r.ruleSetName == name || r.value == name)) return &r;
    if (const RuleEntry* hit = findSetRule(r.children, name)) return hit;
  }
  return nullptr;
}
}  // namespace

std::optional<const RuleSet*> RuleRouter::findRuleSet(std::string_view name) const {
  const RuleEntry* r = findSetRule(rules_, name);
  if (!r) return std::nullopt;
  if (r->ruleSet && !r->ruleSet->empty()) return r->ruleSet.get();
  return static_cast<const RuleSet*>(nullptr);
}

const RuleEntry* RuleRouter::ruleAtPath(const std::vector<size_t>& path) const {
  if (path.empty() || path[0] >= rules_.size()) return nullptr;
  const RuleEntry* r = &rules_[path[0]];
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] >= r->children.size()) return nullptr;
    r = &r->children[path[i]];
  }
  return r;
}

RuleEntry* RuleRouter::ruleAtPath(const std::vector<size_t>& path) {
  return const_cast<RuleEntry*>(static_cast<const RuleRouter*>(this)->ruleAtPath(path));
}

bool RuleRouter::installRemoteSet(uint64_t index, std::unique_ptr<RuleSet> set) {
  return shareRemoteSet(index, std::shared_ptr<RuleSet>(std::move(set)));
}

bool RuleRouter::shareRemoteSet(uint64_t index, std::shared_ptr<RuleSet> set) {
  if (index >= remotePaths_.size()) return false;
  std::shared_ptr<RuleSet> shared;
  if (set && !set->empty()) shared = std::move(set);
  const RuleEntry* named = nullptr;
  for (const std::vector<size_t>& path : remotePaths_[index]) {
    RuleEntry* rule = ruleAtPath(path);
    if (!rule || rule->kind != RuleKind::RuleSet) continue;
    rule->ruleSet = shared;
    named = rule;
  }
  if (!named || !shared) return false;
  logDebug("[ruleset] remote rule set '{}' ready: {} bytes", named->ruleSetName, shared->size());
  return true;
}

const RuleSet* RuleRouter::ruleSetAt(uint64_t index) const { return sharedRuleSetAt(index).get(); }

std::shared_ptr<RuleSet> RuleRouter::sharedRuleSetAt(uint64_t index) const {
  if (index >= remotePaths_.size() || remotePaths_[index].empty()) return nullptr;
  const RuleEntry* rule = ruleAtPath(remotePaths_[index].front());
  if (!rule || !rule->ruleSet || rule->ruleSet->empty()) return nullptr;
  return rule->ruleSet;
}

}  // namespace quor
