// [URL Rewrite]: requests whose absolute URL matches an expression are
// answered locally (rejects of several shapes, 302 and 307 redirects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "mitm/local_reply.h"

namespace quor::mitm {

class UrlRewriter {
 public:
  enum class Type : int32_t {
    Reject = 0,
    Reject200 = 1,
    RejectImg = 2,
    RejectDict = 3,
    RejectArray = 4,
    Redirect302 = 5,
    Redirect307 = 6,
  };
  struct Entry {
    std::string pattern;
    Regex regex;
    Type type;
    std::string replacement;
  };

  bool add(std::string_view line, std::string& error);
  // The reply of the first matching entry; none leaves the request as it is.
  std::optional<LocalReply> apply(std::string_view url) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quor::mitm
