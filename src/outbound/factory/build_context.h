// What every build of a [Proxy] entry shares, fixed when start-up creates
// the factory: the loop, policy look-up over the outbound table, the shared
// TCP dialers and resolvers, the plain DNS upstreams (for entries with their
// own interface-bound resolver) and the DIRECT UDP path.
#pragma once

#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "outbound/dialer_adapters.h"
#include "outbound/factory/dial_trace.h"

namespace quor {

class DnsResolver;
class DnsRecentLog;

struct BuildContext {
  EventLoop* loop = nullptr;
  PolicyLookup lookup;
  Dialer* directTcp = nullptr;      // resolves through the policy resolver; type "direct"
  Dialer* proxyTcp = nullptr;       // resolves through the main resolver; every other type
  Resolver* policyResolver = nullptr;
  Resolver* mainResolver = nullptr;
  Resolver* serverResolver = nullptr;  // server names of UDP relays
  std::vector<Endpoint> plainUdp, plainTcp;
  DnsRecentLog* queryLog = nullptr;
  PacketDialer* directUdp = nullptr;
  DialTrace* trace = nullptr;  // set while a diagnostics build is under way
};

}  // namespace quor
