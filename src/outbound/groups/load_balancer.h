// Per-connection member choice of a load-balance group: round-robin, or a
// ring of 160 points per member hashed by target host (consistent hashing).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "outbound/groups/group_settings.h"

namespace quor {

class LoadBalancer {
 public:
  static constexpr int kPointsPerMember = 160;

  explicit LoadBalancer(LbStrategy s = LbStrategy::ConsistentHashing) : strategy(s) {}

  void rebuild(const std::vector<std::string>& names);
  std::optional<uint64_t> pick(const Endpoint& target, const std::function<bool(uint64_t)>& alive);

  LbStrategy strategy;
  std::vector<std::pair<uint64_t, uint64_t>> ring;  // (hash, member index), by hash; from the first pick
  uint64_t memberCount = 0;
  uint64_t counter = 0;

 private:
  void buildRing();
  std::vector<std::string> names_;  // until the ring is built
};

}  // namespace quor
