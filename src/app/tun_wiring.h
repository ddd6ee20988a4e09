// Starting and stopping the TUN inbound: the device, its addresses and
// routes, the user-space stack on it, and the hand-off of its TCP, UDP, DNS
// and ICMP traffic to the dispatcher, the UDP NATs, the fake-IP pool and the
// ICMP forwarder. The state lives in quorMain for the whole run, so the TUN
// can be switched on and off any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/dns_hijack_sessions.h"
#include "app/fakeip_wiring.h"
#include "app/reply_source_map.h"
#include "config/config.h"
#include "core/event_loop.h"
#include "core/ip_prefix.h"
#include "dispatch/dispatcher.h"
#include "dispatch/udp_nat.h"
#include "dns/dns_tcp_hijack.h"
#include "inbound/tun/icmp_echo_forwarder.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"

namespace quor {
class DnsResolver;
class DnsQueryLog;
}  // namespace quor

namespace quor::app {

struct DnsSetup;

// The components of quorMain the TUN uses.
struct TunContext {
  const Config* config = nullptr;
  EventLoop* loop = nullptr;
  Resolver* resolver = nullptr;      // the PolicyResolver
  Resolver* bootstrap = nullptr;     // the DoH bootstrap resolver
  Dispatcher* dispatcher = nullptr;
  ConnTable* connTable = nullptr;
  DnsQueryLog* queryLog = nullptr;
  FakeIpContext* fakeIp = nullptr;
  PacketDialer* udpDialer = nullptr;
  UdpNat::RouteFn udpRoute;
  uint32_t blockQuic = 0;
  std::vector<Endpoint> rawDnsUpstreams;  // distinct plain UDP upstreams
  std::function<Endpoint(ByteSpan query)> pickRawDnsUpstream;
  std::function<void()> resetConnections;  // empty until the facade exists
};

struct TunState {
  TunContext ctx;
  TunDevicePtr device;
  NetStackPtr stack;
  int32_t ipv6Mode = kTunIpv6Block;
  std::optional<bool> probeResult;
  uint64_t probeTimer = 0;
  std::unique_ptr<UdpNat> udpNat, dnsNat, lanDnsNat;
  std::string lanDns;
  std::unique_ptr<IcmpEchoForwarder> icmp;
  DnsHijackSessions hijacks;
  IpPrefix subnet;
  bool subnetParsed = false;
  std::vector<IpPrefix> excludes;

  ReplySourceMap sentTo;

  ~TunState();
};

TunContext makeTunContext(const Config& config, EventLoop& loop, DnsSetup& dns, Dispatcher& dispatcher,
                          ConnTable& connTable, FakeIpContext& fakeIp, PacketDialer* udpDialer,
                          UdpNat::RouteFn udpRoute, uint32_t blockQuic);

bool buildTunNetConfig(const Config& config, TunNetConfig& out);
// True when the TUN runs afterwards (also when it already ran).
bool startTun(TunState& tun);
void stopTun(TunState& tun);
TunStatus tunStatus(const TunState& tun);

// The sender a reply for `client` is written from (exposed for tests).
Endpoint tunReplySource(TunState& tun, const Endpoint& client, const Endpoint& sender);
// Bookkeeping of what `client` sent to (`target` is `original` mapped back
// from a fake address) and of what a fake address's name resolved to.
void rememberSentTo(TunState& tun, const Endpoint& client, const Endpoint& original, const Endpoint& target);
void rememberResolved(TunState& tun, const Endpoint& client, const Endpoint& resolved);

}  // namespace quor::app
