#include "rules/rule_kind.h"

#include "rules/text_util.h"

namespace quor {
namespace {

constexpr std::string_view kNames[] = {
    "DOMAIN",       "DOMAIN-SUFFIX",         "DOMAIN-KEYWORD",     "DOMAIN-REGEX", "IP-CIDR",
    "IP-CIDR6",     "GEOIP",                 "IP-ASN",             "RULE-SET",     "PROCESS-NAME",
    "PROCESS-NAME-WILDCARD", "PROCESS-NAME-REGEX", "PROCESS-PATH", "PROCESS-PATH-WILDCARD",
    "PROCESS-PATH-REGEX",    "SUBNET",             "DEST-PORT",    "IN-PORT",      "SRC-IP",
    "URL-REGEX",    "USER-AGENT",            "AND",                "OR",           "NOT",
    "MATCH",
};

std::optional<uint32_t> parsePortNumber(std::string_view s) {
  s = trimWhite(s);
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::optional<RuleKind> parseSubRuleKind(std::string_view keyword) {
  if (keyword == "DST-PORT") return RuleKind::DestPort;
  for (int32_t k = 0; k <= static_cast<int32_t>(RuleKind::Not); ++k)
    if (keyword == kNames[k]) return static_cast<RuleKind>(k);
  return std::nullopt;
}

std::optional<RuleKind> parseRuleKind(std::string_view keyword) {
  if (keyword == "FINAL") return RuleKind::Match;
  return parseSubRuleKind(keyword);
}

std::string_view ruleKindName(int32_t kind) {
  if (kind < 0 || kind > static_cast<int32_t>(RuleKind::Match)) return "UNKNOWN";
  return kNames[kind];
}

std::string_view ruleKindName(RuleKind kind) { return ruleKindName(static_cast<int32_t>(kind)); }

std::optional<std::vector<PortRange>> parseRulePorts(std::string_view value) {
  std::vector<PortRange> out;
  size_t start = 0;
  while (true) {
    size_t slash = value.find('/', start);
    std::string_view item = value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto p = parsePortNumber(item);
      if (!p) return std::nullopt;
      out.emplace_back(static_cast<uint16_t>(*p), static_cast<uint16_t>(*p));
    } else {
      auto lo = parsePortNumber(item.substr(0, dash));
      auto hi = parsePortNumber(item.substr(dash + 1));
      if (!lo || !hi || *hi < *lo) return std::nullopt;
      out.emplace_back(static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

uint32_t parseAsn(std::string_view value) {
  if (value.size() >= 2 && (value[0] == 'A' || value[0] == 'a') && (value[1] == 'S' || value[1] == 's'))
    value.remove_prefix(2);
  if (value.empty()) return 0;
  uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  if (v > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(v);
}

std::string ruleSetBaseName(std::string_view source) {
  size_t cut = source.find_first_of("?#");
  if (cut != std::string_view::npos) source = source.substr(0, cut);
  while (!source.empty() && (source.back() == '/' || source.back() == '\\')) source.remove_suffix(1);
  size_t sep = source.find_last_of("/\\");
  if (sep != std::string_view::npos) source = source.substr(sep + 1);
  size_t dot = source.find('.');
  if (dot != std::string_view::npos && dot != 0) source = source.substr(0, dot);
  std::string out;
  out.reserve(source.size());
  for (char c : source) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_' || u >= 128;
    out.push_back(keep ? c : '_');
  }
  if (out.empty()) out = "ruleset";
  return out;
}

}  // namespace quor
