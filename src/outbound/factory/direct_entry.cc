#include "outbound/udp_dialer.h"
#include "outbound/direct_outbound.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/entry_builders.h"
#include "outbound/factory/proxy_params.h"

namespace quor {

bool buildDirectEntry(EntryBuild& b) {
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  auto ob = std::make_shared<DirectOutbound>(*dialer, b.entry.name);
  if (b.hasUnderlying) {
    ob->setPacketDialer(buildPacketDialerChain(b.ctx, b.entry, b.slot).get());
  } else if (std::string iface = entryParam(b.entry, "interface"); !iface.empty()) {
    b.slot.udpDialer = std::make_unique<UdpDialer>(iface, paramNotFalse(b.entry, "interface-fallback"));
    ob->setPacketDialer(b.slot.udpDialer.get());
  } else {
    ob->setPacketDialer(b.ctx.directUdp);
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
