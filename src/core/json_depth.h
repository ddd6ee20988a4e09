// Nesting depth of a JSON text, found without parsing it. Documents from
// outside (control channel and API frames, subscriptions) are refused beyond
// kMaxJsonDepth levels: a parsed document that deep would be copied and
// written out by recursion, one stack frame per level.
#pragma once

#include <cstddef>
#include <string_view>

namespace quor {

inline constexpr size_t kMaxJsonDepth = 100;

// True when arrays and objects nest deeper than `limit` (brackets inside
// strings do not count).
bool jsonNestsDeeperThan(std::string_view text, size_t limit);

}  // namespace quor
