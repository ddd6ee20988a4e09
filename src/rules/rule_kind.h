// Rule kinds with their keywords, and the value parsers several kinds share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

enum class RuleKind : int32_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  IpCidr = 4,
  IpCidr6 = 5,
  GeoIp = 6,
  IpAsn = 7,
  RuleSet = 8,
  ProcessName = 9,
  ProcessNameWildcard = 10,
  ProcessNameRegex = 11,
  ProcessPath = 12,
  ProcessPathWildcard = 13,
  ProcessPathRegex = 14,
  Subnet = 15,
  DestPort = 16,
  InPort = 17,
  SrcIp = 18,
  UrlRegex = 19,
  UserAgent = 20,
  And = 21,
  Or = 22,
  Not = 23,
  Match = 24,
};

// Exact keyword: "FINAL" gives Match, "DST-PORT" DestPort; "MATCH" itself,
// other cases and unknown words give nothing.
std::optional<RuleKind> parseRuleKind(std::string_view keyword);
// Keyword of kinds 0..23 only (as allowed inside logic rules and "DST-PORT").
std::optional<RuleKind> parseSubRuleKind(std::string_view keyword);
std::string_view ruleKindName(RuleKind kind);
std::string_view ruleKindName(int32_t kind);

using PortRange = std::pair<uint16_t, uint16_t>;
// "80", "8000-8100", "80/443/8000-8100"; nothing on any malformed item.
std::optional<std::vector<PortRange>> parseRulePorts(std::string_view value);

// "AS13335", "as13335" or "13335"; 0 for anything invalid, zero included.
uint32_t parseAsn(std::string_view value);

// The short name of a rule-set source (file name without extension).
std::string ruleSetBaseName(std::string_view source);

}  // namespace quor
