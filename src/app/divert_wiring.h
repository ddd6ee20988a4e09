// Starting and stopping per-process diversion: the diverter with its
// include and exclude rules, the redirect inbound "divert-in", and the
// hand-off of diverted connections and datagrams to the dispatcher, the UDP
// NAT and the fake-IP DNS answers. The state lives in quorMain for the whole
// run; rules added while it runs survive a stop and the next start.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "app/dns_hijack_sessions.h"
#include "app/fakeip_wiring.h"
#include "app/reply_source_map.h"
#include "config/config.h"
#include "core/event_loop.h"
#include "dispatch/dispatcher.h"
#include "dispatch/process_cache.h"
#include "dispatch/udp_nat.h"
#include "inbound/divert/divert_inbound.h"
#include "inbound/divert/packet_diverter.h"

namespace quor {
class DnsQueryLog;
}

namespace quor::app {

struct DivertContext {
  const Config* config = nullptr;
  EventLoop* loop = nullptr;
  Resolver* resolver = nullptr;  // the PolicyResolver
  Dispatcher* dispatcher = nullptr;
  ConnTable* connTable = nullptr;
  DnsQueryLog* queryLog = nullptr;
  FakeIpContext* fakeIp = nullptr;  // its pool answers DNS only with hijack-dns
  PacketDialer* udpDialer = nullptr;
  UdpNat::RouteFn udpRoute;
  uint32_t blockQuic = 0;
  // Makes the diverter; the platform's own when empty (tests give their own).
  std::function<Result<PacketDiverterPtr>(EventLoop&)> createDiverter;
  // Told the running diverter's process rules after a start, and null before
  // every stop (the facade edits the rules through it).
  std::function<void(ProcessRuleStore*)> publishRules;
  // Where flows decided again look their program up, off the loop.
  ProcessCache* processCache = nullptr;
};

struct DivertState {
  DivertContext ctx;
  std::vector<ProcessMatchEntry> includes, excludes;
  PacketDiverterPtr diverter;
  std::unique_ptr<DivertInbound> inbound;
  std::unique_ptr<UdpNat> udpNat;
  DnsHijackSessions hijacks;
  ReplySourceMap replySources;
  bool hijackDns = false;

  ~DivertState();
};

void appendProcessSpecs(std::vector<ProcessMatchEntry>& out, const std::vector<std::string>& texts,
                        ProcessMatchKind kind);
// The two lists from the twelve [Divert] settings; once, before the first start.
void fillProcessSpecs(DivertState& state);

// True when diversion runs afterwards (also when it already ran).
bool startDivert(DivertState& state);
void stopDivert(DivertState& state);

}  // namespace quor::app
