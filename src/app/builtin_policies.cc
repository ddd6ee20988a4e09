#include "app/builtin_policies.h"

#include "outbound/direct_outbound.h"
#include "outbound/reject_outbound.h"

namespace quor::app {

std::vector<std::shared_ptr<Outbound>> makeBuiltinPolicies(Dialer& directTcp, PacketDialer* udp) {
  std::vector<std::shared_ptr<Outbound>> list;
  list.push_back(std::make_shared<DirectOutbound>(directTcp, "DIRECT", udp));
  list.push_back(std::make_shared<RejectOutbound>());
  return list;
}

}  // namespace quor::app
