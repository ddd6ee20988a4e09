#include "inbound/divert/linux/netfilter_diverter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/socket_setup.h"
#include "core/ip_addr.h"
#include "dispatch/process_lookup.h"
#include "dispatch/process_socket_table.h"

namespace quor {

NetfilterDiverter::NetfilterDiverter(EventLoop& loop, std::unique_ptr<DivertKernel> kernel)
    : loop_(loop), kernel_(std::move(kernel)) {
  // quor's own sockets are never a program's: its descriptors are not read.
  owners_.ignoreProcess(currentProcessId());
  owners_.ignoreSocketsMarked(kernel_->selfMark());
  lookup_ = [this](const Endpoint& local, const Endpoint& remote, bool udp) {
    return owners_.lookup(local, remote, udp, monotonicMs());
  };
}

NetfilterDiverter::~NetfilterDiverter() {
  *alive_ = false;
  stop();
}

Error NetfilterDiverter::start(const DivertConfig& config) {
  if (running_.load()) return Error::Closed;
  if (config.tcpPort == 0) {
    logError("[Divert] local redirect port not provided (should be passed in after DivertInbound binds)");
    return Error::Config;
  }
  config_ = config;
  ++run_;
  std::string why;
  if (!kernel_->openQueue(why)) {
    logError("[Divert] cannot open the packet queue: {}", why);
    return Error::Io;
  }
  // Our own sockets carry the mark from now on, so the rules never take them.
  previousMark_ = socketMark.exchange(kernel_->selfMark());
  if (!kernel_->installRules(config_, why)) {
    socketMark.store(previousMark_);
    kernel_->closeQueue();
    logError("[Divert] cannot install the diversion rules: {}", why);
    return Error::Io;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  decider_ = std::make_unique<DivertDecider>(config_, processRules(), tcp_, udp_, counters_, lookup_);
  if (!lookupReplaced_) {
    decider_->setProgramsOfUser([this](uint32_t uid) { return owners_.programsOfUser(uid); });
    decider_->setSocketNow([](const Endpoint& local, const Endpoint& remote) -> uint64_t {
      return udpReceiverOf(remote, local).value_or(0);
    });
    decider_->setLookupMany([this](const std::vector<DivertDecider::OwnerQuery>& queries) {
      return owners_.lookupMany(queries, monotonicMs());
    });
  }
  running_.store(true);
  thread_ = std::thread([this] { decisionLoop(); });
  armReclaim();
  logInfo("[Divert] netfilter queue loaded (TCP port {}{}, IPv4 capture, {} include / {} exclude rules)",
          config_.tcpPort, config_.udp ? " / UDP port " + std::to_string(config_.udpPort) : std::string(),
          processRules().includeCount(), processRules().excludeCount());
  if (!config_.ipv6Block) {
    logWarn("[Divert] **ipv6=off**: v6 traffic from matched processes goes direct (bypasses proxy)");
  } else {
    logInfo("[Divert] IPv6 not captured, but new v6 connections from matched processes are rejected "
            "(ipv6=block); app falls back to v4 and is captured there");
  }
  if (!config_.udp) logWarn("[Divert] udp = false: UDP (including QUIC) from matched processes goes direct");
  return Error::Ok;
}

void NetfilterDiverter::stop() {
  bool wasRunning = running_.exchange(false);
  if (reclaimTimer_) loop_.cancelTimer(reclaimTimer_);
  reclaimTimer_ = 0;
  if (!wasRunning && !thread_.joinable()) return;
  // Rules first: the thread keeps answering whatever is already queued.
  kernel_->removeRules();
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
  decider_.reset();
  socketMark.store(previousMark_);
  tcp_.clear();
  udp_.clear();
  notChosenUntil_.clear();
  redeciding_.clear();
  lastOverflowMs_ = 0;
  logInfo("[Divert] unloaded (rewrote {} packets / {} flows, rejected v6 {}, driver drops {}, owner not found {}, "
          "forgotten by a full table {})",
          counters_.packets.load(), counters_.flows.load(), counters_.ipv6Refused.load(), counters_.drops.load(),
          counters_.ownerUnknown.load(), counters_.evicted.load());
}

void NetfilterDiverter::decisionLoop() {
  std::shared_ptr<bool> alive = alive_;
  DivertKernel::Decide decide = [this](const uint8_t* p, size_t n, const PacketSender& sender) {
    DivertVerdict v = decider_->decide(p, n, monotonicMs(), sender);
    if (v == DivertVerdict::Divert) counters_.packets.fetch_add(1, std::memory_order_relaxed);
    return v;
  };
  // The owner look-ups of one batch share one read of the socket tables.
  DivertKernel::Batch batch;
  batch.begin = [this](const std::vector<DivertDecider::Packet>& packets) {
    owners_.beginBatch();
    decider_->prepare(packets, monotonicMs());
  };
  batch.end = [this] {
    decider_->endBatch();
    owners_.endBatch();
  };
  std::string why;
  bool failure = false;
  while (running_.load()) {
    pollfd fds[3] = {{kernel_->queueFd(), POLLIN, 0}, {wake_, POLLIN, 0}, {kernel_->socketEndsFd(), POLLIN, 0}};
    int n = ::poll(fds, fds[2].fd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "poll failed";
      failure = true;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      why = "packet queue closed";
      failure = true;
      break;
    }
    if (fds[0].revents) {
      uint64_t drops = 0;
      bool ok = kernel_->receive(decide, batch, drops, why);
      if (drops) noteOverflow(drops, monotonicMs());
      if (!ok) {
        failure = true;
        break;
      }
    }
    // After the queued packets, which need not wait for the kernel records
    // of a burst of ended flows to go: a queued datagram on such a port is
    // told from the ended flow by its socket all the same.
    if (fds[2].fd >= 0 && fds[2].revents) socketsEnded();
  }
  // Closing the queue at once lets packets through (the rules bypass a queue
  // nobody reads) until the loop thread removes the rules.
  kernel_->closeQueue();
  if (failure && running_.load()) {
    logError("[Divert] decision thread failed ({}), stopping diversion", why);
    loop_.post([this, alive, why] {
      if (*alive) failed(why);
    });
  }
}

namespace {

// Whether the flow's own socket still holds its port (false where that is
// not known).
bool flowSocketHolds(const DivertFlow& f) {
  return f.process.socket && udpReceiverOf(f.originalDestination, f.originalSource) == f.process.socket;
}

}  // namespace

// The ends of flows' sockets: the flow leaves the kernel's record and is
// marked ended. The news names a port, not a socket (an ended socket has no
// number left to give), so a flow whose own socket still holds the port is
// a later socket's, whose port an earlier one had, and is left alone.
bool NetfilterDiverter::endFlow(const DivertFlow& f) {
  auto dst = parseDottedIpv4(f.originalDestination.ip);
  if (!dst || !udp_.end(*dst, f.originalSource.port, f.process.socket)) return false;
  kernel_->forgetUdpFlow(f.originalSource, f.originalDestination);
  return true;
}

void NetfilterDiverter::socketsEnded() {
  ended_.clear();
  bool complete = kernel_->readSocketEnds(ended_);
  for (const EndedUdpSocket& e : ended_) {
    for (const DivertFlow& f : udp_.onProgramPort(e.port, e.addr)) {
      if (flowSocketHolds(f) || !endFlow(f)) continue;
      logDebug("[Divert] UDP {} → {}: its socket ended, the port's next datagram is decided anew",
               f.originalSource.toString(), f.originalDestination.toString());
    }
  }
  if (complete) return;
  // Some ends were lost: every flow whose socket no longer holds its port is
  // taken as ended.
  size_t gone = 0;
  for (const DivertFlow& f : udp_.flows())
    if (!f.socketEnded && f.process.socket && !flowSocketHolds(f) && endFlow(f)) ++gone;
  uint64_t held = 0;
  if (endsLost_.allow("lost", held))
    logWarn("[Divert] the kernel dropped news of ended UDP sockets; checked every diverted UDP flow's socket, {} "
            "gone{}",
            gone, LogThrottle::heldText(held));
}

// A queue that overflows drops new flows' first packets, which costs their
// programs a retransmission: said once per burst.
void NetfilterDiverter::noteOverflow(uint64_t missed, uint64_t now) {
  counters_.drops.fetch_add(missed, std::memory_order_relaxed);
  bool newBurst = lastOverflowMs_ == 0 || now - lastOverflowMs_ >= kOverflowQuietMs;
  lastOverflowMs_ = now;
  if (newBurst) {
    logWarn("[Divert] packet queue overflowed: {} new flow(s) dropped before a decision (their programs send "
            "again)",
            missed);
  }
}

void NetfilterDiverter::failed(const std::string& why) {
  if (!running_.load()) return;
  stop();
  logError("[Divert] diversion stopped after a decision-thread failure ({}); its rules were removed", why);
  if (onFailure) onFailure();
}

void NetfilterDiverter::armReclaim() {
  std::weak_ptr<bool> alive = alive_;
  reclaimTimer_ = loop_.addTimer(kReclaimMs, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    reclaimTimer_ = 0;
    reclaimIdleFlows(monotonicMs());
    if (running_.load()) armReclaim();
  });
}

size_t NetfilterDiverter::reclaimIdleFlows(uint64_t now) {
  // A burst of such drops is said in one line as it begins; the rest of it
  // is told here, so the count a reader sees does not stop at its start.
  uint64_t unknown = counters_.ownerUnknown.load(), said = counters_.ownerUnknownSaid.exchange(unknown);
  if (unknown > said)
    logWarn("[Divert] {} more new flow(s) dropped because their owner could not be found ({} so far)",
            unknown - said, unknown);
  size_t n = udp_.reclaim(now, kUdpIdleMs) + tcp_.reclaim(now, kTcpIdleMs);
  if (n) logDebug("[Divert] reclaimed {} idle flow table entries", n);
  return n;
}

std::optional<DivertFlow> NetfilterDiverter::lookupTcpFlow(const Endpoint& key) {
  auto addr = parseDottedIpv4(key.ip);
  if (!addr) return std::nullopt;
  auto flow = tcp_.find(*addr, key.port, monotonicMs());
  // The kernel keeps an accepted connection's diversion itself: the entry
  // only had to carry the owner to the listener.
  if (flow) tcp_.erase(*addr, key.port);
  return flow;
}

std::optional<DivertFlow> NetfilterDiverter::lookupUdpFlow(const Endpoint& key) {
  auto addr = parseDottedIpv4(key.ip);
  if (!addr) return std::nullopt;
  return udp_.find(*addr, key.port, monotonicMs());
}

bool NetfilterDiverter::redecideUdpFlow(const Endpoint& source, const Endpoint& destination, RedecideDone done) {
  if (!running_.load()) return false;
  auto src = parseDottedIpv4(source.ip), dst = parseDottedIpv4(destination.ip);
  if (!src || !dst) return false;
  uint64_t key = FlowTable::key(*dst, source.port);
  if (auto flow = recalled(source, destination, *dst)) {
    done(std::move(flow));
    return true;
  }
  if (auto it = notChosenUntil_.find(key); it != notChosenUntil_.end()) {
    if (monotonicMs() < it->second) return false;
    notChosenUntil_.erase(it);
  }
  if (redeciding_.size() >= kMaxRedeciding || !redeciding_.insert(key).second) return false;
  std::weak_ptr<bool> alive = alive_;
  auto answer = [this, alive, run = run_, key, dstAddr = *dst, source, destination,
                 done = std::move(done)](std::optional<ProcessInfo> owner) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // An answer from before a restart: its waiting datagrams went with the
    // stop, and ending the same flow's fresh wait would drop the new ones.
    if (run != run_) return;
    if (!running_.load()) return done(std::nullopt);
    redeciding_.erase(key);
    done(redecided(source, destination, dstAddr, key, owner));
  };
  if (udpOwnerLookup) udpOwnerLookup(source, std::move(answer));
  else answer(lookup_(source, destination, true));
  return true;
}

// A live flow the full table forgot: taken back while the rules that chose
// it still hold and its socket is the one the datagram came from, checked by
// one exact socket query rather than a look-up of its owner, so a chosen
// program with more live flows than the table holds loses none of them.
std::optional<DivertFlow> NetfilterDiverter::recalled(const Endpoint& source, const Endpoint& destination,
                                                      uint32_t dst) {
  auto f = udp_.recall(dst, source.port);
  if (!f || !f->socket || !f->process || f->generation != processRules().generation()) return std::nullopt;
  if (udpReceiverOf(destination, source) != f->socket) return std::nullopt;
  DivertFlow flow{destination, source, *f->process};
  flow.process.socket = f->socket;
  uint64_t now = monotonicMs();
  if (udp_.insert(dst, source.port, flow, now, f->generation)) counters_.evicted.fetch_add(1, std::memory_order_relaxed);
  return flow;
}

std::optional<DivertFlow> NetfilterDiverter::redecided(const Endpoint& source, const Endpoint& destination,
                                                       uint32_t dst, uint64_t key,
                                                       const std::optional<ProcessInfo>& p) {
  uint64_t now = monotonicMs();
  if (!isChosenProcess(processRules().current(), p, config_.selfPid)) {
    kernel_->forgetUdpFlow(source, destination);
    if (notChosenUntil_.size() > DivertDecider::kCacheLimit) notChosenUntil_.clear();
    notChosenUntil_[key] = now + DivertDecider::kSkipMs;
    logDebug("[Divert] UDP {} → {} still diverted by the kernel but no longer chosen, released", source.toString(),
             destination.toString());
    return std::nullopt;
  }
  DivertFlow flow{destination, source, *p};
  if (udp_.insert(dst, source.port, flow, now, processRules().current().generation)) {
    counters_.evicted.fetch_add(1, std::memory_order_relaxed);
    warnFlowTableFull(udpTableFull_, true);
  }
  counters_.flows.fetch_add(1, std::memory_order_relaxed);
  logDebug("[Divert] hijacked UDP {} → {} again (pid={} {})", source.toString(), destination.toString(), p->pid,
           p->name);
  return flow;
}

DivertStats NetfilterDiverter::stats() const {
  return {counters_.flows.load(), counters_.packets.load(), counters_.drops.load()};
}

}  // namespace quor
