// Compiled ECMAScript-style regular expressions of rules, processes, scripts
// and rewrites. Matching is bounded: a pathological pattern or a huge input
// ends as "no match" instead of exhausting the stack.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class Regex {
 public:
  struct Group {
    size_t begin = npos;  // npos: the group took no part in the match
    size_t end = npos;
    bool matched() const { return begin != npos; }
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  // True when the expression matches somewhere in `text`.
  bool search(std::string_view text) const;
  // True when the expression matches the whole of `text`.
  bool fullMatch(std::string_view text) const;
  // The first match at or after `start`: groups[0] is the whole match,
  // groups[i] capture group i.
  bool find(std::string_view text, std::vector<Group>& groups, size_t start = 0) const;
  // Replaces the first match using the ECMAScript replacement format
  // ($&, $1..$99, $`, $', $$). False (out untouched) when nothing matches.
  bool replaceFirst(std::string_view text, std::string_view replacement, std::string& out) const;

  const std::string& pattern() const { return pattern_; }
  bool caseInsensitive() const { return icase_; }
  size_t groupCount() const { return groups_; }

  struct Code;  // the compiled form

 private:
  friend std::optional<Regex> compileRegex(std::string_view, bool);
  std::shared_ptr<const Code> code_;
  std::string pattern_;
  bool icase_ = false;
  size_t groups_ = 0;
};

// A leading "(?i)" (exact case, pattern longer than 3 characters) is removed
// and makes the expression case-insensitive, as does the flag. A bad pattern
// gives none and the warning "regex '{}' is invalid ({}), dropped".
std::optional<Regex> compileRegex(std::string_view pattern, bool caseInsensitive = false);

}  // namespace quor
