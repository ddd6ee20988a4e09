// The "REJECT" policy: every dial fails at once with Rejected; no UDP.
#pragma once

#include "outbound/outbound.h"

namespace quor {

class RejectOutbound final : public Outbound {
 public:
  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return "REJECT"; }
};

}  // namespace quor
