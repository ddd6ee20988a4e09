// Which adapter holds a local unicast address, for connection records and
// statistics. Refreshed lazily: at most every 30 s, or after a miss once the
// last refresh is 5 s old.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor {

class InterfaceTable {
 public:
  // The adapter name for an address text, empty when unknown.
  std::string find(std::string_view address);
  // As find, at a given monotonic time.
  std::string findAt(std::string_view address, uint64_t nowMs);

 private:
  void refresh(uint64_t nowMs);

  std::unordered_map<std::string, std::string> byAddress_;
  uint64_t refreshedAt_ = 0;
  bool loaded_ = false;
};

}  // namespace quor
