// Lets one line of a kind through per interval and counts the ones held
// back, so a server that fails every connection the same way is said once
// in a while rather than once per connection. Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor {

class LogThrottle {
 public:
  explicit LogThrottle(uint64_t intervalMs) : intervalMs_(intervalMs) {}

  // True when a line for `key` may be written now; `held` is then the number
  // of lines held back for it since the last one written.
  bool allow(std::string_view key, uint64_t& held);
  // " (N more since)" for a line let through after `held` were held back.
  static std::string heldText(uint64_t held);

 private:
  struct Entry {
    uint64_t lastMs = 0;
    uint64_t held = 0;
  };
  uint64_t intervalMs_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quor
