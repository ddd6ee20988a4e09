// The local proxy listeners of quorMain and the traffic-path callbacks that
// connect them (and the DNS listener's forwarding) to the dispatcher and the
// UDP NAT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "dispatch/dispatcher.h"
#include "dispatch/udp_nat.h"
#include "inbound/mixed.h"

namespace quor {
class HotRouter;
}

namespace quor::app {

struct DnsSetup;

// 0 auto (also any unknown stored value), 1 on, 2 off.
uint32_t blockQuicMode(const Config& config);

// The route function of every UDP NAT: "udp-outbound" in rule mode, else the
// router; null when the policy carries no UDP.
UdpNat::RouteFn makeUdpRouteFunction(Dispatcher& dispatcher, HotRouter& router, Outbound* const& udpOverride);

struct ListenerContext {
  const Config& config;
  EventLoop& loop;
  UdpNat::RouteFn udpRoute;
  Resolver* resolver = nullptr;
  ConnTable* connTable = nullptr;
  uint32_t blockQuic = 0;
  Dispatcher& dispatcher;
  std::vector<std::unique_ptr<Inbound>>& inbounds;
};

// One listener; true when it runs or its listen text is empty.
bool startListener(ListenerContext& ctx, std::string_view listen, const ProxyAuthCfg& auth, Mixed::Mode mode,
                   std::string_view name);
// "socks-in", "http-in", "mixed-in" in that order; false at the first failure.
bool startProxyListeners(ListenerContext& ctx);

// The handler of every local proxy listener.
void dispatchListenerConnection(Dispatcher& dispatcher, const Endpoint& target, StreamPtr stream,
                                std::string_view inbound, Inbound::Completion done, std::vector<uint8_t> preface);

// The UDP NAT of inbound "dns-in" through which the DNS listener forwards
// the queries it does not answer; replies go back through the DNS server.
std::unique_ptr<UdpNat> makeDnsInNat(EventLoop& loop, PacketDialer* dialer, DnsSetup& dns, UdpNat::RouteFn route,
                                     ConnTable* connTable);

}  // namespace quor::app
