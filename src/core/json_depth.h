// Nesting depth of a JSON text, found without parsing it. Documents from
// outside (control channel and API frames, subscriptions) are refused beyond
// kMaxJsonDepth levels: a parsed document that deep would be copied and
// written out by recursion, one stack frame per level.
#pragma once

#include <cstddef>
#include <string_view>

namespace quor {

inline constexpr size_t kMaxJsonDepth = 100;

// The same count over a text that arrives in pieces, so a frame can be
// refused while it is still being read.
class JsonDepthScanner {
 public:
  static constexpr size_t kNotDeep = static_cast<size_t>(-1);

  explicit JsonDepthScanner(size_t limit) : limit_(limit) {}
  // Scans the next piece; answers the offset in it just past the bracket
  // that went deeper than the limit (once), else kNotDeep.
  size_t feed(std::string_view piece);
  bool tooDeep() const { return deep_; }
  void reset();

 private:
  size_t limit_;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool deep_ = false;
};

// True when arrays and objects nest deeper than `limit` (brackets inside
// strings do not count).
bool jsonNestsDeeperThan(std::string_view text, size_t limit);

}  // namespace quor
