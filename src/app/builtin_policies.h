// The two policies every profile has: "DIRECT" and "REJECT", in that order.
#pragma once

#include <memory>
#include <vector>

#include "outbound/outbound.h"

namespace quor::app {

// DIRECT connects through directTcp (names resolved by the policy resolver)
// and carries UDP through udp (may be null: no UDP).
std::vector<std::shared_ptr<Outbound>> makeBuiltinPolicies(Dialer& directTcp, PacketDialer* udp);

}  // namespace quor::app
