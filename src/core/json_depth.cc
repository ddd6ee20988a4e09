#include "core/json_depth.h"

namespace quor {

size_t JsonDepthScanner::feed(std::string_view piece) {
  if (deep_) return kNotDeep;
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (inString_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') inString_ = false;
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '[' || c == '{') {
      if (++depth_ > limit_) {
        deep_ = true;
        return i + 1;
      }
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
  }
  return kNotDeep;
}

void JsonDepthScanner::reset() {
  depth_ = 0;
  inString_ = escaped_ = deep_ = false;
}

bool jsonNestsDeeperThan(std::string_view text, size_t limit) {
  JsonDepthScanner s(limit);
  return s.feed(text) != JsonDepthScanner::kNotDeep;
}

}  // namespace quor
