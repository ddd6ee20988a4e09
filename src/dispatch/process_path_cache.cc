#include "dispatch/process_path_cache.h"

#include "dispatch/process_lookup.h"

namespace quor {
namespace {

constexpr size_t kMaxPaths = 512;
constexpr uint64_t kPathTtlMs = 60000;

}  // namespace

std::optional<ProcessInfo> ProcessPathCache::infoOf(uint32_t pid, uint64_t nowMs) {
  if (pid == 0) return std::nullopt;
  auto it = paths_.find(pid);
  if (it == paths_.end() || nowMs - it->second.second >= kPathTtlMs) {
    if (paths_.size() >= kMaxPaths) paths_.clear();
    it = paths_.insert_or_assign(pid, std::make_pair(imagePathOf(pid), nowMs)).first;
  }
  ProcessInfo info;
  info.pid = pid;
  info.path = it->second.first;
  info.name = imageNameOf(info.path);
  return info;
}

}  // namespace quor
