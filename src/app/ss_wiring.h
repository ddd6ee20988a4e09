// The Shadowsocks listener of quorMain (ss-listen): its start-up checks, the
// TCP handler into the dispatcher and its own UDP NAT for inbound "ss-in".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/fakeip_wiring.h"
#include "config/config.h"
#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "dispatch/dispatcher.h"
#include "dispatch/udp_nat.h"
#include "inbound/inbound.h"
#include "inbound/shadowsocks/ss_inbound.h"

namespace quor::app {

struct SsListenerContext {
  EventLoop& loop;
  Dispatcher& dispatcher;
  FakeIpContext* fakeIp = nullptr;  // none: targets pass unchanged
  PacketDialer* udpDialer = nullptr;
  UdpNat::RouteFn udpRoute;
  Resolver* resolver = nullptr;
  ConnTable* connTable = nullptr;
  uint32_t blockQuic = 0;
};

// The inbound is destroyed before the NAT whose replies it seals.
struct SsListener {
  std::unique_ptr<UdpNat> nat;
  std::unique_ptr<SsInbound> inbound;
};

// Starts ss-listen when set. False after an error message: start-up ends.
bool startSsListener(const GeneralCfg& general, SsListenerContext& ctx, SsListener& out);

// The TCP handler of "ss-in": a stale fake IP is refused with Route.
void onSsConnection(Dispatcher& dispatcher, FakeIpContext* fakeIp, const Endpoint& target, StreamPtr stream,
                    std::string_view label, Inbound::Completion done, std::vector<uint8_t> preface);

}  // namespace quor::app
