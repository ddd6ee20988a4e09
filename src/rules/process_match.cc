#include "rules/process_match.h"

#include <cstddef>

#include "core/ascii.h"

namespace quor {
namespace {

bool sameChar(char a, char b, bool pathMode) {
  if (pathMode) {
    if (a == '\\') a = '/';
    if (b == '\\') b = '/';
  }
  return asciiLower(a) == asciiLower(b);
}

std::string_view stripExe(std::string_view s) {
  if (s.size() > 4) {
    std::string_view tail = s.substr(s.size() - 4);
    if (sameChar(tail[0], '.', false) && sameChar(tail[1], 'e', false) && sameChar(tail[2], 'x', false) &&
        sameChar(tail[3], 'e', false))
      return s.substr(0, s.size() - 4);
  }
  return s;
}

}  // namespace

bool matchWildcard(std::string_view text, std::string_view pattern, bool pathMode) {
  if (pattern.empty()) return text.empty();
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] != '*' && (pattern[p] == '?' || sameChar(pattern[p], text[t], pathMode))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool processNameEquals(std::string_view name, std::string_view value) {
  if (name.empty() || value.empty()) return false;
  name = stripExe(name);
  value = stripExe(value);
  if (name.size() != value.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!sameChar(name[i], value[i], false)) return false;
  return true;
}

bool processPathEquals(std::string_view path, std::string_view value) {
  if (path.empty() || value.empty() || path.size() != value.size()) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (!sameChar(path[i], value[i], true)) return false;
  return true;
}

}  // namespace quor
