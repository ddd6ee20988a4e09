// Whether the refusals a connected socket reports (ICMP port unreachable
// from the peer's host) mean the peer is gone. A stray one must not end a
// live connection, so only refusals that keep coming for a while, with no
// valid packet from the peer in between, count.
#pragma once

#include <cstdint>

namespace quor {

class RefusalWatch {
 public:
  static constexpr uint64_t kSpanNs = 1000000000;
  static constexpr uint32_t kMinRefusals = 3;

  // One refusal at nowNs; true once the peer counts as gone.
  bool refused(uint64_t nowNs) {
    if (count_ == 0) first_ = nowNs;
    ++count_;
    return count_ >= kMinRefusals && nowNs - first_ >= kSpanNs;
  }
  // A valid packet from the peer: whatever was refused before is forgiven.
  void packetArrived() { count_ = 0; }
  uint32_t count() const { return count_; }

 private:
  uint64_t first_ = 0;
  uint32_t count_ = 0;
};

}  // namespace quor
