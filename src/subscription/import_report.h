// What one subscription import looked at and why entries were left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "core/unread_key_tally.h"

namespace quor::subscription {

// An import keeps at most this many accepted entries and reads no further.
constexpr size_t kMaxSubscriptionEntries = 10000;

enum class SubFormat : int {
  None = 0,
  ClashYaml = 1,
  Base64Links = 2,
  PlainLinks = 3,
  ProxyLines = 4,
};

struct ImportReport {
  SubFormat format = SubFormat::None;
  uint64_t total = 0;
  std::unordered_map<std::string, uint64_t> skipped;  // reason -> count
  bool truncated = false;  // the body went on past the entry bound
  // Keys of accepted entries that no reader took.
  UnreadKeyTally unread;
};

}  // namespace quor::subscription
