#include "outbound/groups/load_balancer.h"

#include <algorithm>

#include "core/fnv_hash.h"

namespace quor {

// The ring is built at the first pick: most groups never balance (a select
// or url-test group keeps one), and 160 points a member add up over thousands.
void LoadBalancer::rebuild(const std::vector<std::string>& names) {
  memberCount = names.size();
  std::vector<std::pair<uint64_t, uint64_t>>().swap(ring);
  names_.clear();
  if (strategy == LbStrategy::ConsistentHashing) names_ = names;
}

void LoadBalancer::buildRing() {
  ring.reserve(names_.size() * kPointsPerMember);
  for (uint64_t i = 0; i < names_.size(); ++i) {
    for (int j = 0; j < kPointsPerMember; ++j) {
      ring.emplace_back(fnv1a64(names_[i] + "#" + std::to_string(j)), i);
    }
  }
  std::sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string>().swap(names_);
}

std::optional<uint64_t> LoadBalancer::pick(const Endpoint& target, const std::function<bool(uint64_t)>& alive) {
  if (memberCount == 0) return std::nullopt;
  bool anyAlive = false;
  for (uint64_t i = 0; i < memberCount && !anyAlive; ++i) anyAlive = alive(i);
  if (strategy == LbStrategy::RoundRobin) {
    auto next = [this] {
      uint64_t c = counter % memberCount;
      counter = (counter + 1) % memberCount;
      return c;
    };
    if (!anyAlive) return next();
    for (uint64_t n = 0; n < memberCount; ++n) {
      uint64_t c = next();
      if (alive(c)) return c;
    }
    return std::nullopt;
  }
  if (ring.empty() && !names_.empty()) buildRing();
  if (ring.empty()) return std::nullopt;
  const std::string& key = target.host.empty() ? target.ip : target.host;
  const uint64_t h = fnv1a64(key);
  auto it = std::lower_bound(ring.begin(), ring.end(), h, [](const auto& p, uint64_t v) { return p.first < v; });
  size_t start = it == ring.end() ? 0 : size_t(it - ring.begin());
  if (!anyAlive) return ring[start].second;
  for (size_t n = 0; n < ring.size(); ++n) {
    const auto& p = ring[(start + n) % ring.size()];
    if (alive(p.second)) return p.second;
  }
  return std::nullopt;
}

}  // namespace quor
