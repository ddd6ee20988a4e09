// Settings no reader took, counted per source and named in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quor {

// Key -> entries that had it; a bounded number of distinct keys, the rest
// counted together.
struct UnreadKeyTally {
  static constexpr size_t kMaxKeys = 32;
  std::map<std::string, uint64_t> keys;
  uint64_t other = 0;

  void note(const std::string& key) {
    if (auto it = keys.find(key); it != keys.end()) ++it->second;
    else if (keys.size() < kMaxKeys) keys.emplace(key, 1);
    else ++other;
  }
  bool empty() const { return keys.empty(); }
};

// Once per source: a provider's every entry tends to carry the same keys.
// `shownSource` is the source as its log lines show it.
void logUnreadKeys(std::string_view shownSource, const UnreadKeyTally& tally);

}  // namespace quor
