// A Dialer that never answers by itself: it keeps every completion so a
// test can answer late (after a time-out, or after the caller is gone).
#pragma once

#include <vector>

#include "core/dialer.h"

namespace quor::test {

class HangingDialer final : public Dialer {
 public:
  std::vector<Completion> pending;
  void dial(const Endpoint&, Completion done) override { pending.push_back(std::move(done)); }
};

}  // namespace quor::test
