#include "dns/dns_cache.h"

#include <algorithm>

namespace quor {

bool DnsCache::lookup(const std::string& name, uint64_t nowMs, std::vector<DnsAnswer>& out) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  if (nowMs < it->second->expiresMs) {
    lru_.splice(lru_.begin(), lru_, it->second);
    out = it->second->answers;
    return true;
  }
  lru_.erase(it->second);
  index_.erase(it);
  return false;
}

void DnsCache::store(const std::string& name, std::vector<DnsAnswer> answers, uint32_t ttl, uint64_t nowMs) {
  uint64_t clamped = std::clamp<uint32_t>(ttl, 60, 3600);
  uint64_t expires = nowMs + clamped * 1000;
  if (auto it = index_.find(name); it != index_.end()) {
    it->second->answers = std::move(answers);
    it->second->expiresMs = expires;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (max_ == 0) return;
  while (index_.size() >= max_ && !lru_.empty()) {
    index_.erase(lru_.back().name);
    lru_.pop_back();
  }
  lru_.push_front(Entry{name, std::move(answers), expires});
  index_[name] = lru_.begin();
}

uint64_t DnsCache::clear() {
  uint64_t n = index_.size();
  index_.clear();
  lru_.clear();
  return n;
}

}  // namespace quor
