// The diverter on Linux. The kernel side (netfilter rules, the packet queue,
// policy routing) sits behind DivertKernel; this class runs the decision
// thread over it, keeps the flow tables and reclaims idle flows.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/log_throttle.h"
#include "dispatch/flow_owner_lookup.h"
#include "inbound/divert/divert_decision.h"
#include "inbound/divert/linux/udp_socket_ends.h"
#include "inbound/divert/packet_diverter.h"

namespace quor {

class DivertKernel {
 public:
  // sender: whether the packet's socket belonged to a program when it was
  // sent, and its user (as the queue reports them).
  using Decide = std::function<DivertVerdict(const uint8_t* packet, size_t length, const PacketSender& sender)>;
  // Around the verdicts on the packets taken from the queue together.
  struct Batch {
    std::function<void(const std::vector<DivertDecider::Packet>& packets)> begin;
    std::function<void()> end;
  };
  virtual ~DivertKernel() = default;
  // Opens the packet queue; false with `why` set.
  virtual bool openQueue(std::string& why) = 0;
  // Adds chains, rules, the ip rule and the route (journalled first); false
  // with `why` set, nothing left behind.
  virtual bool installRules(const DivertConfig& config, std::string& why) = 0;
  virtual void removeRules() = 0;
  // Readable when queued packets wait.
  virtual int queueFd() const = 0;
  // Gives a verdict for every packet waiting; false on a failure that ends
  // the decision thread (`why` set). Queue overruns only count in `drops`.
  virtual bool receive(const Decide& decide, const Batch& batch, uint64_t& drops, std::string& why) = 0;
  virtual void closeQueue() = 0;
  // The mark our own sockets carry.
  virtual uint32_t selfMark() const = 0;
  // Drops the kernel's record of a diverted UDP flow (its connection-tracking
  // entry, which carries the diversion), so its next datagram is new again.
  virtual void forgetUdpFlow(const Endpoint& source, const Endpoint& destination) {
    (void)source;
    (void)destination;
  }
  // Readable when programs' UDP sockets have ended (-1: never told, then
  // an answered flow's port taken over by another socket stays diverted
  // until the flow idles out).
  virtual int socketEndsFd() const { return -1; }
  // Appends the sockets ended since the last call; false when some were lost.
  virtual bool readSocketEnds(std::vector<EndedUdpSocket>& out) {
    (void)out;
    return true;
  }
};

class NetfilterDiverter final : public PacketDiverter {
 public:
  static constexpr uint32_t kReclaimMs = 30000;
  static constexpr uint64_t kTcpIdleMs = 120000;
  static constexpr uint64_t kUdpIdleMs = 60000;
  // Overflows closer together than this are one burst, logged once.
  static constexpr uint64_t kOverflowQuietMs = 5000;
  // Decisions made again that may wait for their owner look-up at once.
  static constexpr size_t kMaxRedeciding = 64;

  NetfilterDiverter(EventLoop& loop, std::unique_ptr<DivertKernel> kernel);
  ~NetfilterDiverter() override;

  Error start(const DivertConfig& config) override;
  void stop() override;
  uint16_t tcpRedirectPort() const override { return config_.tcpPort; }
  uint16_t udpRedirectPort() const override { return config_.udpPort; }
  std::optional<DivertFlow> lookupTcpFlow(const Endpoint& key) override;
  std::optional<DivertFlow> lookupUdpFlow(const Endpoint& key) override;
  bool redecideUdpFlow(const Endpoint& source, const Endpoint& destination, RedecideDone done) override;
  DivertStats stats() const override;
  bool running() const override { return running_.load(); }

  // One reclaim pass at `now` (the timer uses the monotonic clock).
  size_t reclaimIdleFlows(uint64_t now);
  size_t tcpFlowCount() const { return tcp_.size(); }
  size_t udpFlowCount() const { return udp_.size(); }
  // Replaces the owner look-up (for tests).
  void setLookup(DivertDecider::Lookup lookup) {
    lookup_ = std::move(lookup);
    lookupReplaced_ = true;
  }

 private:
  void decisionLoop();
  void armReclaim();
  void failed(const std::string& why);
  void noteOverflow(uint64_t missed, uint64_t now);
  // Flows whose program's socket ended are marked so and leave the kernel's
  // record, so the next datagram on their port is decided by its own socket
  // (what the ended socket sent still goes on).
  void socketsEnded();
  bool endFlow(const DivertFlow& f);
  // `dst` and `key`: the destination's IPv4 address and the flow's key.
  std::optional<DivertFlow> recalled(const Endpoint& source, const Endpoint& destination, uint32_t dst);
  std::optional<DivertFlow> redecided(const Endpoint& source, const Endpoint& destination, uint32_t dst,
                                      uint64_t key, const std::optional<ProcessInfo>& owner);

  EventLoop& loop_;
  std::unique_ptr<DivertKernel> kernel_;
  DivertConfig config_;
  FlowTable tcp_, udp_;
  DivertCounters counters_;
  // Kept across starts: its index of socket owners is what makes a burst
  // of new flows cheap.
  FlowOwnerLookup owners_;
  DivertDecider::Lookup lookup_;
  bool lookupReplaced_ = false;  // then every look-up goes through lookup_
  std::unique_ptr<DivertDecider> decider_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  int wake_ = -1;  // eventfd that ends the decision thread
  uint64_t reclaimTimer_ = 0;
  uint32_t previousMark_ = 0;
  uint64_t lastOverflowMs_ = 0;  // decision thread only
  std::vector<EndedUdpSocket> ended_;  // decision thread only
  LogThrottle endsLost_{10000};        // decision thread only
  // Source ports of flows decided again and found not chosen, until when
  // they are not asked about again. Loop thread only.
  std::unordered_map<uint64_t, uint64_t> notChosenUntil_;
  // Flows decided again whose owner look-up has not answered; a start
  // counts up `run_`, so an answer from before a stop is not applied.
  std::unordered_set<uint64_t> redeciding_;
  LogThrottle udpTableFull_{10000};  // loop thread only
  uint64_t run_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
