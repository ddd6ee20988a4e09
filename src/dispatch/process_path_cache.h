// Program paths by process id for the owner look-ups: read again after a
// minute (an id may be reused), and all forgotten at once past 512 ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "dispatch/process_info.h"

namespace quor {

class ProcessPathCache {
 public:
  // The process's id, path and name; none for id 0.
  std::optional<ProcessInfo> infoOf(uint32_t pid, uint64_t nowMs);

 private:
  std::unordered_map<uint32_t, std::pair<std::string, uint64_t>> paths_;
};

}  // namespace quor
