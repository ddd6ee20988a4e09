// Small ASCII text helpers of the rule engine.
#pragma once

#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/printable_text.h"

namespace quor {

inline bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

inline std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Rule-set lines trim only spaces, tabs and carriage returns.
inline std::string_view trimLine(std::string_view s) {
  auto t = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && t(s.front())) s.remove_prefix(1);
  while (!s.empty() && t(s.back())) s.remove_suffix(1);
  return s;
}

// Host-name comparisons ignore ASCII case: clients send names in any case.
inline bool hostEquals(std::string_view host, std::string_view value) { return equalsIgnoreCase(host, value); }

inline bool hostHasSuffix(std::string_view host, std::string_view suffix) {
  if (host.size() < suffix.size()) return false;
  size_t at = host.size() - suffix.size();
  if (!equalsIgnoreCase(host.substr(at), suffix)) return false;
  return at == 0 || host[at - 1] == '.';
}

inline bool hostContains(std::string_view host, std::string_view keyword) {
  if (keyword.size() > host.size()) return false;
  for (size_t i = 0; i + keyword.size() <= host.size(); ++i)
    if (equalsIgnoreCase(host.substr(i, keyword.size()), keyword)) return true;
  return false;
}

}  // namespace quor
