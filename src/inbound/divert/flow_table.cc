#include "inbound/divert/flow_table.h"

namespace quor {

bool FlowTable::insert(uint32_t addr, uint16_t port, DivertFlow flow, uint64_t now) {
  std::lock_guard lock(mu_);
  uint64_t k = key(addr, port);
  if (auto it = map_.find(k); it != map_.end()) {
    it->second = {std::move(flow), now, 0};
    return true;
  }
  if (map_.size() >= capacity_) {
    for (auto it = map_.begin(); it != map_.end();) {
      it = (it->second.state == 3 && age(it->second, now) >= kClosedIdleMs) ? map_.erase(it) : std::next(it);
    }
    if (map_.size() >= capacity_) return false;
  }
  map_.emplace(k, Entry{std::move(flow), now, 0});
  return true;
}

std::optional<DivertFlow> FlowTable::find(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it == map_.end()) return std::nullopt;
  // A reading taken before the lock may be older than another thread's refresh.
  if (now > it->second.lastSeen) it->second.lastSeen = now;
  return it->second.flow;
}

bool FlowTable::touch(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it == map_.end()) return false;
  if (now > it->second.lastSeen) it->second.lastSeen = now;
  return true;
}

void FlowTable::noteFin(uint32_t addr, uint16_t port, int side) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it != map_.end()) it->second.state |= uint32_t(side + 1);
}

void FlowTable::erase(uint32_t addr, uint16_t port) {
  std::lock_guard lock(mu_);
  map_.erase(key(addr, port));
}

size_t FlowTable::reclaim(uint64_t now, uint64_t idleMs) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    uint64_t limit = (it->second.state == 3 && idleMs > kClosedIdleMs) ? kClosedIdleMs : idleMs;
    if (age(it->second, now) >= limit) {
      it = map_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void FlowTable::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

size_t FlowTable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace quor
