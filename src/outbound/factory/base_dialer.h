// The dialer a [Proxy] entry reaches its server through: the shared TCP
// dialer, one of its own bound to an interface or following an ip-version,
// or a chain through another policy (underlying-proxy); and the packet path
// through that same policy. TLS, WebSocket and the protocol stack on it.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "outbound/factory/build_context.h"
#include "outbound/factory/proxy_slot.h"

namespace quor {

// "underlying-proxy", else "dialer-proxy"; empty, DIRECT and REJECT mean none.
std::string underlyingPolicyOf(const OutboundCfg& entry);

// Never fails: problems are warnings and a usable dialer is always answered.
Dialer& buildBaseDialer(const BuildContext& ctx, const Config& config, const OutboundCfg& entry, ProxySlot& slot);
// Built once per slot, then the cached answer.
Dialer* acquireBaseDialer(const BuildContext& ctx, const Config& config, const OutboundCfg& entry, ProxySlot& slot);
// Null without an underlying policy; else the slot's one ChainPacketDialer.
std::shared_ptr<PacketDialer> buildPacketDialerChain(const BuildContext& ctx, const OutboundCfg& entry,
                                                     ProxySlot& slot);

}  // namespace quor
