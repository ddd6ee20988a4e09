// Small ASCII text helpers of the rule engine.
#pragma once

#include <string>
#include <string_view>

namespace quor {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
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
