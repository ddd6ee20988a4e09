#include "inbound/divert/divert_decision.h"

#include "core/log.h"

namespace quor {

DivertDecider::DivertDecider(const DivertConfig& config, ProcessRuleStore& rules, FlowTable& tcp, FlowTable& udp,
                             DivertCounters& counters, Lookup lookup)
    : config_(config), rules_(rules), tcp_(tcp), udp_(udp), counters_(counters), lookup_(std::move(lookup)) {
  view_ = rules_.current();
  applied_ = view_.generation;
}

void DivertDecider::switchRules() {
  view_ = rules_.current();
  applied_ = view_.generation;
  v6Cache_.clear();
  logInfo("[Divert] capture thread switched to new rules (generation {})", applied_);
}

bool isChosenProcess(const ProcessMatchView& view, const std::optional<ProcessInfo>& p, uint32_t selfPid) {
  // pid 0: a live socket whose holder we may not see (another container's),
  // which no rule can name.
  if (!p || p->pid == 0 || p->pid == selfPid) return false;
  if (view.exclude->matches(p->name, p->path)) return false;
  return view.include->matches(p->name, p->path);
}

void warnFlowTableFull(LogThrottle& throttle, bool udp) {
  uint64_t held = 0;
  if (throttle.allow(udp ? "udp" : "tcp", held))
    logWarn("[Divert] flow table full ({}): made room for a new {} flow by forgetting the least recently used one "
            "(its next packet is decided again){}",
            FlowTable::kFlowTableCapacity, udp ? "UDP" : "TCP", LogThrottle::heldText(held));
}

bool DivertDecider::chosen(const std::optional<ProcessInfo>& p) const { return isChosenProcess(view_, p, config_.selfPid); }

// Made twice for every new flow of a burst: plain bytes, nothing formatted.
std::string DivertDecider::preparedKey(const Endpoint& source, const Endpoint& destination, bool udp) {
  std::string k;
  k.reserve(source.ip.size() + destination.ip.size() + 7);
  k += udp ? 'u' : 't';
  for (const Endpoint* e : {&source, &destination}) {
    k += e->ip;
    k += '\0';
    k += char(e->port >> 8);
    k += char(e->port & 0xff);
  }
  return k;
}

std::optional<ProcessInfo> DivertDecider::ownerOf(const Endpoint& source, const Endpoint& destination, bool udp) {
  if (!prepared_.empty()) {
    auto it = prepared_.find(preparedKey(source, destination, udp));
    if (it != prepared_.end()) return it->second;
  }
  return lookup_(source, destination, udp);
}

std::optional<ProcessInfo> DivertDecider::senderOf(const Endpoint& source, const Endpoint& destination, bool udp,
                                                   const PacketSender& sender) {
  std::optional<ProcessInfo> p = ownerOf(source, destination, udp);
  // A socket of another user than the packet's own: the packet's socket is
  // gone and a new one, another program's, holds its port.
  if (p && sender.knownUser && p->socket && p->uid != sender.uid) return std::nullopt;
  // A holder whose image can no longer be read is ending: its memory is
  // gone and its descriptors are being closed. Judged like a socket already
  // gone, by its user, not as a program no rule names.
  if (p && p->pid != 0 && p->path.empty()) return std::nullopt;
  return p;
}

bool DivertDecider::needsOwner(const uint8_t* packet, size_t length, uint64_t now, OwnerQuery& q) {
  if (length >= 1 && (packet[0] >> 4) == 6) {
    if (!config_.ipv6Block) return false;
    Ipv6PacketView v;
    if (!parseIpv6Packet(packet, length, v) || (v.dstAddr[0] & 0xE0) != 0x20) return false;
    if (v.isUdp) {
      auto it = v6Cache_.find(v.srcPort);
      if (it != v6Cache_.end() && now < it->second.until) return false;
    } else if (!v.syn || v.ack) {
      return false;
    }
    q = {Endpoint::fromIp(formatIpv6(v.srcAddr), v.srcPort, true),
         Endpoint::fromIp(formatIpv6(v.dstAddr), v.dstPort, true), v.isUdp};
    return true;
  }
  Ipv4PacketView v;
  if (!parseIpv4Packet(packet, length, v)) return false;
  if ((v.srcAddr >> 24) == 127 || (v.dstAddr >> 24) == 127) return false;
  if (v.isUdp) {
    // A known flow's socket is checked by decide(); one found stale there is
    // looked up on its own.
    if (!config_.udp || udp_.touch(v.dstAddr, v.srcPort, now)) return false;
  } else if (!v.syn || v.ack || tcp_.touch(v.dstAddr, v.srcPort, now)) {
    return false;
  }
  v.endpoints(q.local, q.remote);
  q.udp = v.isUdp;
  return true;
}

void DivertDecider::prepare(const std::vector<Packet>& packets, uint64_t now) {
  prepared_.clear();
  usersLooked_.clear();
  inBatch_ = true;
  if (!lookupMany_) return;
  if (rules_.generation() != applied_) switchRules();
  std::vector<OwnerQuery> queries;
  std::vector<std::string> keys;
  for (const Packet& p : packets) {
    OwnerQuery q;
    if (!needsOwner(p.bytes, p.length, now, q)) continue;
    std::string key = preparedKey(q.local, q.remote, q.udp);
    if (!prepared_.emplace(key, std::nullopt).second) continue;
    keys.push_back(std::move(key));
    queries.push_back(std::move(q));
  }
  if (queries.empty()) return;
  std::vector<std::optional<ProcessInfo>> owners = lookupMany_(queries);
  if (owners.size() != queries.size()) {
    prepared_.clear();
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) prepared_[keys[i]] = std::move(owners[i]);
}

void DivertDecider::noteChosen(const PacketSender& sender, uint64_t now) {
  if (!sender.knownUser) return;
  if (chosenUsers_.size() > kCacheLimit) chosenUsers_.clear();
  chosenUsers_[sender.uid] = {now};
}

bool DivertDecider::chosenUser(const PacketSender& sender, uint64_t now) {
  const uint32_t uid = sender.uid;
  auto known = chosenUsers_.find(uid);
  // Queued before the walk that found the user's chosen program gone: it may
  // still be that program's. The walk and the reads that stamp packets run
  // on this one thread, so a stamp after goneMs is a packet queued after
  // the walk.
  auto beforeGone = [&](const ChosenUser& c) {
    return c.gone && (sender.stamped ? sender.queuedAfterMs <= c.goneMs : now - c.goneMs < kChosenUserMs);
  };
  if (known != chosenUsers_.end()) {
    if (!known->second.gone && now - known->second.seenMs < kChosenUserMs) return true;
    if (beforeGone(known->second)) return true;
  }
  // Cannot tell who runs: it may be.
  if (!programsOfUser_) return true;
  // One walk over the processes per user and batch.
  auto looked = usersLooked_.find(uid);
  if (looked == usersLooked_.end()) {
    bool any = false;
    for (const ProcessInfo& p : programsOfUser_(uid))
      if ((any = chosen(p))) break;
    looked = usersLooked_.emplace(uid, any).first;
    if (any) {
      chosenUsers_[uid] = {now};
    } else if (known != chosenUsers_.end() && !known->second.gone) {
      known->second.gone = true;
      known->second.goneMs = now;
      return true;  // this packet was queued before the walk
    }
  }
  return looked->second;
}

DivertVerdict DivertDecider::ownerNotFound(const Endpoint& source, const Endpoint& destination, bool udp,
                                           const PacketSender& sender, uint64_t now) {
  // The kernel's own packets (tunnels, file systems) have no program to
  // choose; without include rules no program is chosen. A socket closed at
  // once after sending (logger, bash's /dev/udp, wake-on-LAN tools) is most
  // often no chosen program's: its packet passes unless a chosen program
  // runs as the socket's user.
  if (!sender.program || view_.include->size() == 0) return DivertVerdict::Pass;
  if (sender.knownUser && !chosenUser(sender, now)) {
    if (logEnabled(LogLevel::Debug))
      logDebug("[Divert] new {} flow {} → {} passed: its socket is gone and no chosen program runs as its user {}",
               udp ? "UDP" : "TCP", source.toString(), destination.toString(), sender.uid);
    return DivertVerdict::Pass;
  }
  uint64_t n = counters_.ownerUnknown.fetch_add(1, std::memory_order_relaxed) + 1;
  if (logEnabled(LogLevel::Debug))
    logDebug("[Divert] new {} flow {} → {} dropped: its socket is gone (user {})", udp ? "UDP" : "TCP",
             source.toString(), destination.toString(), sender.knownUser ? std::to_string(sender.uid) : "not known");
  uint64_t held = 0;
  if (ownerUnknown_.allow(udp ? "udp" : "tcp", held)) {
    counters_.ownerUnknownSaid.store(n, std::memory_order_relaxed);
    logWarn("[Divert] new {} flow {} → {} dropped: its owner could not be found (its socket closed before it was "
            "looked up) and a chosen program runs as its user, so it may be that program's ({} such flow(s) so "
            "far){}",
            udp ? "UDP" : "TCP", source.toString(), destination.toString(), n, LogThrottle::heldText(held));
  }
  return DivertVerdict::Drop;
}

DivertVerdict DivertDecider::tryDivert(FlowTable& table, const Ipv4PacketView& v, uint64_t now,
                                       const PacketSender& sender) {
  Endpoint source, destination;
  v.endpoints(source, destination);
  std::optional<ProcessInfo> p = senderOf(source, destination, v.isUdp, sender);
  if (!p) return ownerNotFound(source, destination, v.isUdp, sender, now);
  if (!chosen(p)) return DivertVerdict::Pass;
  noteChosen(sender, now);
  if (table.insert(v.dstAddr, v.srcPort, DivertFlow{destination, source, *p}, now, view_.generation)) {
    counters_.evicted.fetch_add(1, std::memory_order_relaxed);
    warnFlowTableFull(tableFull_, v.isUdp);
  }
  counters_.flows.fetch_add(1, std::memory_order_relaxed);
  // The line's endpoints cost more than the decision: not made unread.
  if (logEnabled(LogLevel::Debug))
    logDebug("[Divert] hijacked{} {} → {} (pid={} {})", v.isUdp ? " UDP" : "", source.toString(),
             destination.toString(), p->pid, p->name);
  return DivertVerdict::Divert;
}

// Every new UDP flow is decided by its own socket's owner: nothing is kept
// by source port, since a port a program that is not chosen let go can be
// the next socket of one that is.
bool DivertDecider::knownUdpFlow(const Ipv4PacketView& v, uint64_t now) {
  std::optional<DivertFlow> flow = udp_.find(v.dstAddr, v.srcPort, now);
  if (!flow) return false;
  // Its socket ended: whoever sends on the port now is decided afresh.
  if (flow->socketEnded) {
    udp_.erase(v.dstAddr, v.srcPort);
    return false;
  }
  if (!socketNow_ || flow->process.socket == 0) return true;  // not known: nothing to compare with
  Endpoint source, destination;
  v.endpoints(source, destination);
  if (socketNow_(source, destination) == flow->process.socket) return true;
  udp_.erase(v.dstAddr, v.srcPort);
  return false;
}

DivertVerdict DivertDecider::decideUdp(const Ipv4PacketView& v, uint64_t now, const PacketSender& sender) {
  if (knownUdpFlow(v, now)) return DivertVerdict::Divert;
  return tryDivert(udp_, v, now, sender);
}

DivertVerdict DivertDecider::decideIpv6(const uint8_t* packet, size_t length, uint64_t now,
                                        const PacketSender& sender) {
  Ipv6PacketView v;
  if (!parseIpv6Packet(packet, length, v) || (v.dstAddr[0] & 0xE0) != 0x20) return DivertVerdict::Pass;
  Endpoint source = Endpoint::fromIp(formatIpv6(v.srcAddr), v.srcPort, true);
  Endpoint destination = Endpoint::fromIp(formatIpv6(v.dstAddr), v.dstPort, true);
  if (v.isUdp) {
    if (auto it = v6Cache_.find(v.srcPort); it != v6Cache_.end()) {
      if (now < it->second.until) {
        if (it->second.drop) counters_.ipv6Refused.fetch_add(1, std::memory_order_relaxed);
        return it->second.drop ? DivertVerdict::Drop : DivertVerdict::Pass;
      }
      v6Cache_.erase(it);
    }
    std::optional<ProcessInfo> p = senderOf(source, destination, true, sender);
    if (!p) return ownerNotFound(source, destination, true, sender, now);
    bool drop = chosen(p);
    // Only refusals are kept: a pass kept by port could let a chosen
    // program's next socket on that port out over IPv6.
    if (!drop) return DivertVerdict::Pass;
    noteChosen(sender, now);
    if (v6Cache_.size() > kCacheLimit) v6Cache_.clear();
    v6Cache_[v.srcPort] = {true, now + kSkipMs};
    counters_.ipv6Refused.fetch_add(1, std::memory_order_relaxed);
    logInfo("[Divert] dropped v6 UDP {} → {} (pid={} {}, letting app fall back to v4)", source.toString(),
            destination.toString(), p->pid, p->name);
    return DivertVerdict::Drop;
  }
  if (!v.syn || v.ack) return DivertVerdict::Pass;
  std::optional<ProcessInfo> p = senderOf(source, destination, false, sender);
  if (!p) return ownerNotFound(source, destination, false, sender, now);
  if (!chosen(p)) return DivertVerdict::Pass;
  noteChosen(sender, now);
  counters_.ipv6Refused.fetch_add(1, std::memory_order_relaxed);
  if (rejectedBefore_ && v.srcPort == lastRejectedPort_ && now - lastRejectedMs_ < 5000) {
    logDebug("[Divert] rejected v6 TCP {} → {} (SYN retransmit)", source.toString(), destination.toString());
  } else {
    logInfo("[Divert] rejected v6 TCP {} → {} (pid={} {}, letting app fall back to v4)", source.toString(),
            destination.toString(), p->pid, p->name);
  }
  rejectedBefore_ = true;
  lastRejectedPort_ = v.srcPort;
  lastRejectedMs_ = now;
  return DivertVerdict::Reset;
}

DivertVerdict DivertDecider::decide(const uint8_t* packet, size_t length, uint64_t now, PacketSender sender) {
  // Outside a batch a process walk serves only its own packet.
  if (!inBatch_) usersLooked_.clear();
  if (rules_.generation() != applied_) switchRules();
  if (length >= 1 && (packet[0] >> 4) == 6) {
    return config_.ipv6Block ? decideIpv6(packet, length, now, sender) : DivertVerdict::Pass;
  }
  Ipv4PacketView v;
  if (!parseIpv4Packet(packet, length, v)) return DivertVerdict::Pass;
  if ((v.srcAddr >> 24) == 127 || (v.dstAddr >> 24) == 127) return DivertVerdict::Pass;
  if (v.isUdp) return config_.udp ? decideUdp(v, now, sender) : DivertVerdict::Pass;
  if (!v.syn || v.ack) return DivertVerdict::Pass;
  // A repeated SYN of a flow already taken stays taken.
  if (tcp_.touch(v.dstAddr, v.srcPort, now)) return DivertVerdict::Divert;
  // A SYN dropped for an owner not found is sent again and decided anew.
  DivertVerdict verdict = tryDivert(tcp_, v, now, sender);
  return verdict == DivertVerdict::Pass ? DivertVerdict::Skip : verdict;
}

}  // namespace quor
