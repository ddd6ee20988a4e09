// [Map Local]: decrypted requests whose URL matches an expression get a
// configured reply (status, headers, text, Base64 or the tiny GIF).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "mitm/local_reply.h"

namespace quor::mitm {

class LocalMapper {
 public:
  struct Entry {
    std::string pattern;
    Regex regex;
    int32_t status = 200;
    h1::HeaderList headers;
    std::string body;
    std::string note;
  };

  bool add(std::string_view line, std::string& error);
  std::optional<LocalReply> find(std::string_view url) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quor::mitm
