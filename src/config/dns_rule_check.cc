#include "config/dns_rule_check.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/profile_syntax.h"

namespace quor {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool isUrl(std::string_view v) { return v.starts_with("http://") || v.starts_with("https://"); }

// "(...)" without its outer parentheses, when they enclose the whole text.
bool stripOuterParens(std::string_view text, std::string_view& inside) {
  std::string_view s = text;
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  if (b == std::string_view::npos || e <= b || s[b] != '(' || s[e] != ')') return false;
  int depth = 0;
  for (size_t i = b; i <= e; ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0 && i != e) return false;
  }
  inside = s.substr(b + 1, e - b - 1);
  return true;
}

// Commas outside parentheses split the text.
std::vector<std::string_view> splitTopLevel(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

RuleSetNameIndex::RuleSetNameIndex(const std::vector<RuleCfg>& rules) {
  for (const auto& r : rules) {
    if (r.kind == "RULE-SET" || r.kind == "AND" || r.kind == "OR" || r.kind == "NOT") {
      addRule(r.kind, r.value, 0);
    }
  }
}

bool RuleSetNameIndex::contains(std::string_view name) const {
  for (const auto& [value, setName] : sources_) {
    if (value == name || setName == name) return true;
  }
  return false;
}

std::string RuleSetNameIndex::baseName(std::string_view source) {
  std::string_view s = source.substr(0, source.find_first_of("?#"));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string_view::npos && dot != 0) s = s.substr(0, dot);
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = u >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "ruleset" : out;
}

std::string RuleSetNameIndex::uniqueName(std::string_view source) const {
  std::string base = baseName(source);
  for (const auto& [value, name] : sources_) {
    if (name != base) continue;
    if (value == source) return base;
    return fmt::format("{}-{:08x}", base, uint32_t(fnv1a(source)));
  }
  return base;
}

void RuleSetNameIndex::addRuleSet(std::string_view value) {
  std::string name = uniqueName(value);
  if (lowerAscii(value) == "lan") {
    name = "LAN";
  } else if (!isUrl(value)) {
    // A local set the router cannot open is dropped with its rule.
    struct stat st{};
    if (::stat(std::string(value).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  }
  sources_.emplace_back(std::string(value), std::move(name));
}

void RuleSetNameIndex::addRule(std::string_view kind, std::string_view value, int depth) {
  if (kind == "RULE-SET") {
    if (!value.empty()) addRuleSet(value);
    return;
  }
  if ((kind != "AND" && kind != "OR" && kind != "NOT") || depth > 32) return;
  std::string_view inside;
  if (!stripOuterParens(value, inside)) return;
  for (std::string_view segment : splitTopLevel(inside)) {
    std::string_view sub;
    if (!stripOuterParens(segment, sub)) continue;
    auto parts = splitTopLevel(sub);
    if (parts.size() < 2) continue;
    addRule(trimSpace(parts[0]), trimSpace(parts[1]), depth + 1);
  }
}

bool ScratchDnsRules::add(std::string_view kind, std::string_view value, std::string_view group) {
  std::string k = lowerAscii(kind);
  if (k == "domain" || k == "domain-suffix" || k == "domain-keyword") return !value.empty();
  if (k == "final") return true;
  if (k != "rule-set") return false;
  ruleSets_.push_back({std::string(value), lowerAscii(value) == "lan"});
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
