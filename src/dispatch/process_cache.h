// Cached TCP owner look-ups for the dispatcher. The socket itself is found
// by an exact query; its process id is kept per socket and image paths for
// 60 s, and processes that owned sockets lately are searched first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "dispatch/process_info.h"

namespace quor {

class ProcessCache {
 public:
  std::optional<ProcessInfo> lookup(const Endpoint& local, const Endpoint& remote);

 private:
  uint32_t pidOf(uint64_t owner);
  std::string pathOf(uint32_t pid);

  std::unordered_map<uint64_t, uint32_t> ownerPids_;
  std::unordered_map<uint32_t, std::pair<std::string, uint64_t>> paths_;
  std::vector<uint32_t> recentPids_;  // owners found lately, searched first
};

}  // namespace quor
