// Stateless comparisons of process image names, paths and glob patterns,
// shared by routing rules, rule sets and the per-process diversion lists.
// Safe on any thread.
#pragma once

#include <string_view>

namespace quor {

// Case-insensitive glob over the whole text: '?' one character, '*' any run.
// In path mode '\' and '/' are the same character.
bool matchWildcard(std::string_view text, std::string_view pattern, bool pathMode);

// Image names equal ignoring case and a trailing ".exe" on a side longer
// than 4 characters.
bool processNameEquals(std::string_view name, std::string_view value);

// Full paths equal ignoring case, with '\' and '/' equal.
bool processPathEquals(std::string_view path, std::string_view value);

}  // namespace quor
