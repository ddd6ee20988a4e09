#include "dispatch/process_cache.h"

#include <algorithm>

#include "core/ip_addr.h"
#include "core/monotonic_clock.h"
#include "dispatch/process_lookup.h"
#include "dispatch/process_socket_table.h"

namespace quor {

namespace {
constexpr size_t kMaxOwners = 4096;
constexpr size_t kMaxPaths = 512;
constexpr uint64_t kPathTtlMs = 60000;
}  // namespace

uint32_t ProcessCache::pidOf(uint64_t owner) {
  auto it = ownerPids_.find(owner);
  if (it != ownerPids_.end() && it->second != 0) return it->second;
  if (ownerPids_.size() >= kMaxOwners) ownerPids_.clear();
  // Most new sockets belong to a program that opened others lately.
  uint32_t pid = pidOfSocketOwner(owner, recentPids_);
  if (pid == 0) return 0;
  ownerPids_[owner] = pid;
  std::erase(recentPids_, pid);
  recentPids_.insert(recentPids_.begin(), pid);
  if (recentPids_.size() > 8) recentPids_.pop_back();
  return pid;
}

std::string ProcessCache::pathOf(uint32_t pid) {
  uint64_t now = monotonicMs();
  auto it = paths_.find(pid);
  if (it != paths_.end() && now - it->second.second < kPathTtlMs) return it->second.first;
  if (paths_.size() >= kMaxPaths) paths_.clear();
  std::string path = imagePathOf(pid);
  paths_[pid] = {path, now};
  return path;
}

std::optional<ProcessInfo> ProcessCache::lookup(const Endpoint& local, const Endpoint& remote) {
  auto unmapped = [](std::string_view text) {
    if (text.size() > 7 && text.substr(0, 7) == "::ffff:" && text.find('.') != std::string_view::npos)
      text.remove_prefix(7);
    return text;
  };
  uint8_t la[16], ra[16];
  bool lv6 = false, rv6 = false;
  if (!parseIp(unmapped(local.ip), la, lv6) || !parseIp(unmapped(remote.ip), ra, rv6) || lv6 != rv6)
    return std::nullopt;
  SocketRow row;
  if (!findTcpSocket(la, local.port, ra, remote.port, lv6, row)) return std::nullopt;
  uint32_t pid = pidOf(row.owner);
  if (pid == 0) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.path = pathOf(pid);
  info.name = imageNameOf(info.path);
  return info;
}

}  // namespace quor
