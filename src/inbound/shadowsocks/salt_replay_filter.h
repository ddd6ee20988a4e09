// Remembers the salts of recent Shadowsocks connections for a minute so a
// recorded connection cannot be played back. One per inbound, loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace quor {

class SaltReplayFilter {
 public:
  static constexpr uint64_t kCapacity = 4096;
  static constexpr uint64_t kRetentionMs = 60000;
  using Clock = std::function<uint64_t()>;

  // The clock defaults to monotonicMs; tests give their own.
  explicit SaltReplayFilter(Clock clock = {});

  // False when the salt is held (a replay); otherwise records it.
  bool insertIfNew(std::span<const uint8_t> salt);
  // True when the salt is held; records nothing.
  bool contains(std::span<const uint8_t> salt);

  size_t size() const { return salts_.size(); }

 private:
  void expire(uint64_t now);

  std::unordered_set<std::string> salts_;
  std::deque<std::pair<std::string, uint64_t>> expiries_;
  uint64_t capacity_ = kCapacity;
  Clock clock_;
};

}  // namespace quor
