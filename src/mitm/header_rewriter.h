// [Header Rewrite]: adds, removes or replaces headers of decrypted requests
// and responses whose URL matches an expression.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "transport/http/h1_headers.h"

namespace quor::mitm {

class HeaderRewriter {
 public:
  enum class Action : int32_t { Add = 0, Del = 1, Replace = 2 };
  enum class Dir : int32_t { Request = 0, Response = 1 };
  struct Entry {
    Regex regex;
    Action action;
    Dir dir;
    std::string name;
    std::string value;
  };

  bool add(std::string_view line, std::string& error);
  // Applies the matching entries of `dir` in order; answers how many applied.
  uint32_t apply(std::string_view url, h1::HeaderList& headers, Dir dir) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  uint32_t responseCount() const { return responseCount_; }

 private:
  std::vector<Entry> entries_;
  uint32_t responseCount_ = 0;
};

}  // namespace quor::mitm
