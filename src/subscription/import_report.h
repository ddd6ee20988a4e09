// What one subscription import looked at and why entries were left out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quor::subscription {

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
};

}  // namespace quor::subscription
