#include "inbound/shadowsocks/salt_replay_filter.h"

#include "core/monotonic_clock.h"

namespace quor {

namespace {
std::string keyOf(std::span<const uint8_t> salt) { return std::string(salt.begin(), salt.end()); }
}  // namespace

SaltReplayFilter::SaltReplayFilter(Clock clock) : clock_(clock ? std::move(clock) : Clock(&monotonicMs)) {}

void SaltReplayFilter::expire(uint64_t now) {
  while (!expiries_.empty() && now >= expiries_.front().second) {
    salts_.erase(expiries_.front().first);
    expiries_.pop_front();
  }
}

bool SaltReplayFilter::contains(std::span<const uint8_t> salt) {
  expire(clock_());
  return salts_.count(keyOf(salt)) != 0;
}

bool SaltReplayFilter::insertIfNew(std::span<const uint8_t> salt) {
  uint64_t now = clock_();
  expire(now);
  std::string key = keyOf(salt);
  if (salts_.count(key)) return false;
  while (expiries_.size() >= capacity_) {
    salts_.erase(expiries_.front().first);
    expiries_.pop_front();
  }
  expiries_.emplace_back(key, now + kRetentionMs);
  salts_.insert(std::move(key));
  return true;
}

}  // namespace quor
