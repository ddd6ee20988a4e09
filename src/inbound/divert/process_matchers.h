// One compiled list of process matchers of per-process diversion: by image
// name or full path, exact, by wildcard or by regular expression. Built
// once, then shared read-only with the decision thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace quor {

enum class ProcessMatchKind : int32_t {
  Name = 0,
  NameWildcard = 1,
  NameRegex = 2,
  Path = 3,
  PathWildcard = 4,
  PathRegex = 5,
};

std::optional<ProcessMatchKind> parseProcessMatchKind(std::string_view text);
std::string_view processMatchKindName(ProcessMatchKind kind);
// "PROCESS-NAME", ... as used in messages; "PROCESS-?" for an unknown kind.
std::string_view processMatchRuleKeyword(ProcessMatchKind kind);

struct ProcessMatcher {
  ProcessMatchKind kind = ProcessMatchKind::Name;
  std::string value;
  std::optional<Regex> regex;  // the two regex kinds only
};

class ProcessMatchers {
 public:
  // False (with a warning) when the value is empty or the pattern does not compile.
  bool add(ProcessMatchKind kind, std::string value);
  bool matches(std::string_view name, std::string_view path) const;
  size_t size() const { return list_.size(); }

 private:
  std::vector<ProcessMatcher> list_;
};

}  // namespace quor
