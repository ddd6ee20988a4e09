#include "app/control_facade.h"

#include "dispatch/conn_table.h"
#include "outbound/outbound.h"

namespace quor::app {

uint64_t ControlFacade::closeAllConnections() {
  uint64_t closed = connTable ? connTable->closeAll() : 0;
  for (Outbound* o : outbounds) o->dropSessions();
  if (networkChangeHandler) networkChangeHandler();
  return closed;
}

void registerOutbounds(ControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups) {
  facade.clearOutbounds();
  for (const auto& b : builtins) facade.addOutbound(b.get());
  for (Outbound* p : proxies) facade.addOutbound(p);
  for (Outbound* g : groups) facade.addOutbound(g);
}

}  // namespace quor::app
