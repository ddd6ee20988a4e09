// The WebSocket transport settings of a [Proxy] entry ("network" = "ws"):
// read into one typed record here, so the factory and every protocol that
// supports the transport share one reading of the keys.
#pragma once

#include <memory>
#include <optional>

#include "config/config.h"
#include "core/dialer.h"
#include "core/event_loop.h"
#include "transport/ws/ws_dialer.h"

namespace quor {

using WsOptions = WsDialer::Config;

constexpr uint32_t kWsHandshakeTimeoutMs = 10000;

// None unless the entry's "network" is exactly "ws". Keys: "ws-path"
// (default "/"), "ws-host" (falling back to "sni"), "ws-user-agent".
std::optional<WsOptions> readWsOptions(const OutboundCfg& entry);

// With "network" = "ws": a WsDialer over `inner`, kept in `slot` (replacing
// what it held); otherwise `inner` itself. Never fails.
Dialer* buildWsDialer(EventLoop& loop, const OutboundCfg& entry, std::unique_ptr<Dialer>& slot, Dialer& inner);

}  // namespace quor
