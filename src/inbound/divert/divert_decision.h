// The decision made once for the first packet of each new flow: divert it to
// the redirect ports, let it pass, or (IPv6 of a chosen program) refuse it so
// the program falls back to IPv4, where it is diverted. Runs on the
// decision thread; shares only the flow tables, the rule store and the
// atomic counters with the loop thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log_throttle.h"
#include "dispatch/flow_owner_lookup.h"
#include "inbound/divert/flow_table.h"
#include "inbound/divert/packet_diverter.h"
#include "inbound/divert/packet_view.h"
#include "inbound/divert/process_rule_store.h"

namespace quor {

enum class DivertVerdict {
  Pass,      // not ours: unchanged, asked again for the flow's next new packet
  Skip,      // not ours, and the whole flow stays so
  Divert,    // to the redirect port
  Reset,     // IPv6 TCP of a chosen program: answered with a reset
  Drop,      // IPv6 UDP of a chosen program
};

// A flow's owner that diversion takes: known, not quor itself, named by no
// exclude rule and by an include rule. None is a socket gone before it was
// looked up; pid 0 a live one whose holder cannot be seen, never chosen.
bool isChosenProcess(const ProcessMatchView& view, const std::optional<ProcessInfo>& p, uint32_t selfPid);

// A live flow a full table forgot to take a new one, said once in a while
// through the caller's throttle (one per thread): a program spraying new
// flows would otherwise write a line per flow.
void warnFlowTableFull(LogThrottle& throttle, bool udp);

// Who sent a queued packet, as the queue tells it.
struct PacketSender {
  bool program = true;     // a program's socket held it (false: the kernel's own packet)
  bool knownUser = false;  // the queue named that socket's user
  uint32_t uid = 0;
  // The packet entered the queue no earlier than queuedAfterMs (when its
  // lane was last found empty): a packet read behind a backlog is told from
  // one sent after a program ended.
  bool stamped = false;
  uint64_t queuedAfterMs = 0;
};

struct DivertCounters {
  std::atomic<uint64_t> flows{0}, ipv6Refused{0}, packets{0}, drops{0};
  std::atomic<uint64_t> ownerUnknown{0};  // new flows dropped: a program's socket whose owner was not found
  std::atomic<uint64_t> ownerUnknownSaid{0};  // the count the last line about them gave
  std::atomic<uint64_t> evicted{0};       // live flows forgotten by a full table
};

class DivertDecider {
 public:
  using Lookup = std::function<std::optional<ProcessInfo>(const Endpoint& local, const Endpoint& remote, bool udp)>;
  using OwnerQuery = FlowOwnerLookup::Query;
  // The owners of many sockets in one go (the answers in the queries' order).
  using LookupMany = std::function<std::vector<std::optional<ProcessInfo>>(const std::vector<OwnerQuery>&)>;
  struct Packet {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
  };
  static constexpr uint64_t kSkipMs = 10000;
  static constexpr size_t kCacheLimit = 4095;

  DivertDecider(const DivertConfig& config, ProcessRuleStore& rules, FlowTable& tcp, FlowTable& udp,
                DivertCounters& counters, Lookup lookup);

  // The running programs of one user.
  using ProgramsOfUser = std::function<std::vector<ProcessInfo>(uint32_t uid)>;
  // A user a chosen program ran as this recently still counts as one whose
  // packets from sockets already gone may be a chosen program's, without a
  // walk over the processes. Once a walk finds none, every packet queued
  // before that walk still may be (the decisions can lag behind a program
  // that just ended); without a stamp, those decided within as long again.
  static constexpr uint64_t kChosenUserMs = 3000;

  // sender: whether a program's socket sent the packet and that socket's
  // user. A program's packet whose owner cannot be found (its socket closed
  // before the look-up) passes unless a chosen program runs, or ran in the
  // last kChosenUserMs, or had not yet been found ended when the packet was
  // queued, as the same user (then it is dropped, never let out
  // undecided); without a user named every such packet is dropped.
  DivertVerdict decide(const uint8_t* packet, size_t length, uint64_t now, PacketSender sender = {});
  void setProgramsOfUser(ProgramsOfUser programs) { programsOfUser_ = std::move(programs); }
  // The UDP socket now at a flow's local end (0: none): a datagram of a
  // known flow whose socket is not the flow's any more is a new flow.
  using SocketNow = std::function<uint64_t(const Endpoint& local, const Endpoint& remote)>;
  void setSocketNow(SocketNow socketNow) { socketNow_ = std::move(socketNow); }

  // Before the verdicts on packets taken from the queue together: the owners
  // of every flow among them that is new are looked up at once, so a burst
  // of new flows costs one look-up pass and holds the flows behind it (other
  // programs' among them) that much less. endBatch forgets them.
  void setLookupMany(LookupMany many) { lookupMany_ = std::move(many); }
  void prepare(const std::vector<Packet>& packets, uint64_t now);
  void endBatch() {
    prepared_.clear();
    usersLooked_.clear();
    inBatch_ = false;
  }

 private:
  void switchRules();
  bool chosen(const std::optional<ProcessInfo>& p) const;
  std::optional<ProcessInfo> ownerOf(const Endpoint& source, const Endpoint& destination, bool udp);
  // The owner of the packet's own socket: none when it is gone.
  std::optional<ProcessInfo> senderOf(const Endpoint& source, const Endpoint& destination, bool udp,
                                      const PacketSender& sender);
  // Whether decide() would look this packet's owner up; fills the query.
  bool needsOwner(const uint8_t* packet, size_t length, uint64_t now, OwnerQuery& q);
  static std::string preparedKey(const Endpoint& source, const Endpoint& destination, bool udp);
  // Divert, Drop (owner not found), or Pass.
  DivertVerdict tryDivert(FlowTable& table, const Ipv4PacketView& v, uint64_t now, const PacketSender& sender);
  // No owner found for a program's packet: Drop when it may be a chosen
  // program's (said in a throttled line), else Pass.
  DivertVerdict ownerNotFound(const Endpoint& source, const Endpoint& destination, bool udp,
                              const PacketSender& sender, uint64_t now);
  // Whether a chosen program runs, or ran lately, as this packet's user.
  bool chosenUser(const PacketSender& sender, uint64_t now);
  void noteChosen(const PacketSender& sender, uint64_t now);
  DivertVerdict decideUdp(const Ipv4PacketView& v, uint64_t now, const PacketSender& sender);
  // Whether the UDP flow is in the table with its socket still its own (a
  // stale entry leaves the table).
  bool knownUdpFlow(const Ipv4PacketView& v, uint64_t now);
  DivertVerdict decideIpv6(const uint8_t* packet, size_t length, uint64_t now, const PacketSender& sender);

  DivertConfig config_;
  ProcessRuleStore& rules_;
  FlowTable& tcp_;
  FlowTable& udp_;
  DivertCounters& counters_;
  Lookup lookup_;
  LookupMany lookupMany_;
  ProgramsOfUser programsOfUser_;
  SocketNow socketNow_;
  struct ChosenUser {
    uint64_t seenMs = 0;  // a chosen program was last seen as the user
    bool gone = false;    // a walk since found none, at goneMs
    uint64_t goneMs = 0;
  };
  std::unordered_map<uint32_t, ChosenUser> chosenUsers_;
  std::unordered_map<uint32_t, bool> usersLooked_;      // this batch's walks: user → a chosen program runs
  bool inBatch_ = false;
  std::unordered_map<std::string, std::optional<ProcessInfo>> prepared_;  // this batch's owners
  ProcessMatchView view_;
  uint64_t applied_ = 0;
  struct V6Decision {
    bool drop = false;
    uint64_t until = 0;
  };
  std::unordered_map<uint16_t, V6Decision> v6Cache_;
  uint16_t lastRejectedPort_ = 0;
  uint64_t lastRejectedMs_ = 0;
  bool rejectedBefore_ = false;
  LogThrottle tableFull_{10000};
  LogThrottle ownerUnknown_{10000};
};

}  // namespace quor
