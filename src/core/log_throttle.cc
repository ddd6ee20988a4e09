#include "core/log_throttle.h"

#include "core/monotonic_clock.h"

namespace quor {

namespace {
// Keys are proxy and server names from the configuration; the bound only
// guards against a caller that keys by something unbounded.
constexpr size_t kMaxThrottleKeys = 4096;
}  // namespace

bool LogThrottle::allow(std::string_view key, uint64_t& held) {
  const uint64_t now = monotonicMs();
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxThrottleKeys) entries_.clear();
    entries_.emplace(std::string(key), Entry{now, 0});
    held = 0;
    return true;
  }
  if (now - it->second.lastMs < intervalMs_) {
    ++it->second.held;
    return false;
  }
  held = it->second.held;
  it->second = Entry{now, 0};
  return true;
}

std::string LogThrottle::heldText(uint64_t held) {
  return held ? " (" + std::to_string(held) + " more since)" : std::string();
}

}  // namespace quor
