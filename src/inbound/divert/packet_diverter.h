// Per-process diversion: the settings, and the diverter that takes the new
// IPv4 flows of chosen programs to two local redirect ports. Each diverter
// owns the include and exclude rules that choose the programs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "core/result.h"
#include "inbound/divert/flow_table.h"
#include "inbound/divert/process_rule_store.h"

namespace quor {

struct DivertConfig {
  uint16_t tcpPort = 0;  // 0: not provided yet (the inbound binds first)
  uint16_t udpPort = 0;
  bool udp = true;
  bool hijackDns = true;  // read by the wiring, never by the diverter
  uint32_t selfPid = 0;   // never diverted
  bool firewallRule = true;
  bool ipv6Block = true;
};

struct DivertStats {
  uint64_t flows = 0;    // flows diverted
  uint64_t packets = 0;  // packets sent to the redirect ports
  uint64_t drops = 0;    // packets the queue could not hold
};

class PacketDiverter {
 public:
  virtual ~PacketDiverter() = default;
  // Ok; Closed when already running; Config without a TCP port; Io when the
  // kernel side cannot be set up (the reason is logged).
  virtual Error start(const DivertConfig& config) = 0;
  // Idempotent; also run by the destructor.
  virtual void stop() = 0;
  virtual uint16_t tcpRedirectPort() const = 0;
  virtual uint16_t udpRedirectPort() const = 0;
  // `key` is the flow's original destination address with the program's
  // own port, as the redirect listener or socket sees it. Loop thread.
  virtual std::optional<DivertFlow> lookupTcpFlow(const Endpoint& key) = 0;
  virtual std::optional<DivertFlow> lookupUdpFlow(const Endpoint& key) = 0;
  // A datagram from `source` to `destination` reached the redirect socket
  // without a flow: the kernel kept diverting it after the table let the
  // flow go (idle, or a stop or restart in between). Decides it again like a
  // new flow (a live flow the full table forgot is taken back at once, and
  // `done` then runs before this returns); `done` runs on the loop thread with the flow when its
  // program is still chosen, or nothing when not (the kernel is then made to
  // forget it, so its next datagram is decided anew). False when nothing is
  // asked (not running, found not chosen moments ago, too many decisions
  // waiting): `done` is then dropped. Loop thread.
  using RedecideDone = std::function<void(std::optional<DivertFlow>)>;
  virtual bool redecideUdpFlow(const Endpoint& source, const Endpoint& destination, RedecideDone done) {
    (void)source;
    (void)destination;
    (void)done;
    return false;
  }
  virtual DivertStats stats() const = 0;
  virtual bool running() const = 0;
  // Called on the loop thread after diversion stopped by itself (its
  // decision thread failed); the diverter has already removed its rules.
  std::function<void()> onFailure;
  // The owner of a local UDP socket, looked up off the loop thread with the
  // answer on the loop (the process-lookup worker). Without it a decision
  // made again looks the owner up on the loop, blocking it.
  using OwnerLookup =
      std::function<void(const Endpoint& local, std::function<void(std::optional<ProcessInfo>)> done)>;
  OwnerLookup udpOwnerLookup;

  ProcessRuleStore& processRules() { return rules_; }

 private:
  ProcessRuleStore rules_;
};

using PacketDiverterPtr = std::unique_ptr<PacketDiverter>;

Result<PacketDiverterPtr> createPacketDiverter(EventLoop& loop);

// Removes what the diversion of an earlier run left in the system when it
// ended without stopping (its journal in the state folder names it); true
// when there was something. Run at every start, diversion on or off.
bool removeLeftoverDivertRules();

}  // namespace quor
