#include "inbound/divert/flow_table.h"

#include "inbound/divert/packet_view.h"

namespace quor {

void FlowTable::used(Entry& e, uint64_t now) {
  // A reading taken before the lock may be older than another thread's refresh.
  if (now > e.lastSeen) e.lastSeen = now;
  order_.splice(order_.begin(), order_, e.pos);
}

void FlowTable::unindex(uint64_t k) {
  auto it = byPort_.find(uint16_t(k));
  if (it == byPort_.end()) return;
  std::erase(it->second, k);
  if (it->second.empty()) byPort_.erase(it);
}

void FlowTable::remove(std::unordered_map<uint64_t, Entry>::iterator it) {
  unindex(it->first);
  order_.erase(it->second.pos);
  map_.erase(it);
}

void FlowTable::forget(uint64_t k, const Entry& e) {
  const ProcessInfo& p = e.flow.process;
  auto& shared = owners_[p.pid];
  if (!shared || shared->path != p.path || shared->name != p.name) {
    if (owners_.size() > 1024) owners_.clear();  // the forgotten keep their copies
    ProcessInfo copy = p;
    copy.socket = 0;
    owners_[p.pid] = shared = std::make_shared<const ProcessInfo>(std::move(copy));
  }
  forgotten_[k] = Forgotten{p.socket, e.generation, shared, e.lastSeen};
  forgottenOrder_.push_back(k);
  while (forgotten_.size() > kForgottenCapacity && !forgottenOrder_.empty()) {
    forgotten_.erase(forgottenOrder_.front());
    forgottenOrder_.pop_front();
  }
  // Keys taken back leave stale names behind: start the order afresh.
  if (forgottenOrder_.size() > 2 * kForgottenCapacity) {
    forgottenOrder_.clear();
    for (const auto& [fk, f] : forgotten_) forgottenOrder_.push_back(fk);
  }
}

bool FlowTable::insert(uint32_t addr, uint16_t port, DivertFlow flow, uint64_t now, uint64_t generation) {
  std::lock_guard lock(mu_);
  uint64_t k = key(addr, port);
  forgotten_.erase(k);
  if (auto it = map_.find(k); it != map_.end()) {
    it->second.flow = std::move(flow);
    it->second.state = 0;
    it->second.lastSeen = now;
    it->second.generation = generation;
    order_.splice(order_.begin(), order_, it->second.pos);
    return false;
  }
  bool evictedLive = false;
  if (map_.size() >= capacity_ && !order_.empty()) {
    auto oldest = map_.find(order_.back());
    evictedLive = !(oldest->second.state == 3 && age(oldest->second, now) >= kClosedIdleMs);
    if (evictedLive) forget(oldest->first, oldest->second);
    remove(oldest);
  }
  order_.push_front(k);
  map_.emplace(k, Entry{std::move(flow), now, 0, order_.begin(), generation});
  byPort_[port].push_back(k);
  return evictedLive;
}

std::optional<FlowTable::Forgotten> FlowTable::recall(uint32_t addr, uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = forgotten_.find(key(addr, port));
  if (it == forgotten_.end()) return std::nullopt;
  Forgotten f = std::move(it->second);
  forgotten_.erase(it);
  return f;
}

size_t FlowTable::forgottenCount() const {
  std::lock_guard lock(mu_);
  return forgotten_.size();
}

std::optional<DivertFlow> FlowTable::find(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it == map_.end()) return std::nullopt;
  used(it->second, now);
  return it->second.flow;
}

bool FlowTable::touch(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it == map_.end()) return false;
  used(it->second, now);
  return true;
}

void FlowTable::noteFin(uint32_t addr, uint16_t port, int side) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it != map_.end()) it->second.state |= uint32_t(side + 1);
}

void FlowTable::erase(uint32_t addr, uint16_t port) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key(addr, port)); it != map_.end()) remove(it);
}

size_t FlowTable::reclaim(uint64_t now, uint64_t idleMs) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    uint64_t limit = (it->second.state == 3 && idleMs > kClosedIdleMs) ? kClosedIdleMs : idleMs;
    if (age(it->second, now) >= limit) {
      unindex(it->first);
      order_.erase(it->second.pos);
      it = map_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  for (auto it = forgotten_.begin(); it != forgotten_.end();)
    it = now > it->second.lastSeen && now - it->second.lastSeen >= idleMs ? forgotten_.erase(it) : std::next(it);
  if (forgotten_.empty()) forgottenOrder_.clear();
  return removed;
}

void FlowTable::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
  order_.clear();
  forgotten_.clear();
  forgottenOrder_.clear();
  owners_.clear();
  byPort_.clear();
}

std::vector<DivertFlow> FlowTable::flows() const {
  std::lock_guard lock(mu_);
  std::vector<DivertFlow> out;
  out.reserve(map_.size());
  for (const auto& [k, e] : map_) out.push_back(e.flow);
  return out;
}

std::vector<DivertFlow> FlowTable::onProgramPort(uint16_t port, uint32_t addr) const {
  std::lock_guard lock(mu_);
  std::vector<DivertFlow> out;
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return out;
  for (uint64_t k : it->second) {
    auto e = map_.find(k);
    if (e == map_.end() || e->second.flow.socketEnded) continue;
    auto src = parseDottedIpv4(e->second.flow.originalSource.ip);
    if (addr && src && *src != addr) continue;
    out.push_back(e->second.flow);
  }
  return out;
}

bool FlowTable::end(uint32_t addr, uint16_t port, uint64_t socket) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key(addr, port));
  if (it == map_.end() || it->second.flow.socketEnded) return false;
  if (socket && it->second.flow.process.socket != socket) return false;
  it->second.flow.socketEnded = true;
  return true;
}

size_t FlowTable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace quor
