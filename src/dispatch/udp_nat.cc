#include "dispatch/udp_nat.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "dispatch/conn_table.h"
#include "dispatch/process_cache.h"
#include "dispatch/process_lookup.h"
#include "dispatch/sniff.h"

namespace quor {

namespace {

std::string addrText(const Endpoint& e) {
  return e.ip.empty() ? e.host : e.ip;
}

}  // namespace

UdpNat::UdpNat(EventLoop& loop, PacketDialer* defaultDialer, ReplyFn reply, Limits limits)
    : loop_(loop), defaultDialer_(defaultDialer), reply_(std::move(reply)), limits_(limits),
      receiveBuffer_(65536) {}

UdpNat::~UdpNat() {
  *alive_ = false;
  if (connTable_ && closeAllHookId_) connTable_->removeCloseAllHook(closeAllHookId_);
  closeAllHookId_ = 0;
  std::vector<std::string> keys;
  for (auto& [k, s] : sessions_) keys.push_back(k);
  for (auto& k : keys) removeSession(k, "Disconnect: inbound shut down");
}

void UdpNat::setConnTable(ConnTable* table) {
  if (connTable_ && closeAllHookId_) connTable_->removeCloseAllHook(closeAllHookId_);
  closeAllHookId_ = 0;
  connTable_ = table;
  if (table) {
    std::weak_ptr<bool> alive = alive_;
    closeAllHookId_ = table->addCloseAllHook([this, alive]() -> uint64_t {
      if (alive.expired()) return 0;
      return closeAllSessions();
    });
  }
}

uint64_t UdpNat::closeAllSessions() {
  std::vector<std::string> keys;
  for (auto& [k, s] : sessions_) keys.push_back(k);
  for (auto& k : keys) removeSession(k, "Disconnect: closed by controller");
  if (!keys.empty()) logDebug("[udpnat] closeAll: removed {} sessions", keys.size());
  return keys.size();
}

bool UdpNat::send(std::string_view inbound, const Endpoint& source, const Endpoint& target,
                  std::span<const uint8_t> payload, const ProcessInfo* process) {
  if (!(target.ip.empty() && !target.host.empty())) return sendResolved(inbound, source, target, payload, process);
  if (!resolver) {
    logDebug("[udpnat] domain target {} but no resolver configured, dropping", target.toString());
    return false;
  }
  if (inflightResolves_ >= limits_.maxInflightResolves) {
    logDebug("[udpnat] in-flight resolve limit {} reached, dropping {}", limits_.maxInflightResolves,
             target.toString());
    return false;
  }
  ++inflightResolves_;
  std::weak_ptr<bool> alive = alive_;
  std::optional<ProcessInfo> proc;
  if (process) proc = *process;
  resolver->resolve(target.host, target.port,
                    [this, alive, in = std::string(inbound), source, target,
                     data = std::vector<uint8_t>(payload.begin(), payload.end()),
                     proc](Result<std::vector<Endpoint>> r) {
                      if (alive.expired()) return;
                      --inflightResolves_;
                      if (!r.hasValue() || r.value().empty()) {
                        logDebug("[udpnat] resolve {} failed, dropping", target.host);
                        return;
                      }
                      Endpoint t = target;
                      t.ip = r.value().front().ip;
                      t.ipv6 = r.value().front().ipv6;
                      if (onResolved) {
                        onResolved(source, t);
                        if (alive.expired()) return;
                      }
                      sendResolved(in, source, t, data, proc ? &*proc : nullptr);
                    });
  return true;
}

bool UdpNat::sendResolved(std::string_view inbound, const Endpoint& source, const Endpoint& target,
                          std::span<const uint8_t> payload, const ProcessInfo* process) {
  PacketDialer* dialer = defaultDialer_;
  std::string srcText = addrText(source);
  RouteInfo info;
  info.inbound = inbound;
  info.sourceIp = srcText;
  ProcessInfo found;
  bool haveProcess = process != nullptr;
  if (process) found = *process;
  if (route_) {
    ProcessCtx ctx;
    if (process) {
      ctx.processKnown = true;
      ctx.processName = found.name;
      ctx.processPath = found.path;
      ctx.processId = found.pid;
      ctx.sourceIp = srcText;
    }
    dialer = route_(target, info, ctx);
    if (info.needProcess) {
      info.needProcess = false;
      ProcessInfo looked;
      switch (processOf(inbound, source, target, payload, info.processCache, looked)) {
        case ProcessAnswer::Known: break;
        case ProcessAnswer::Waiting: return true;  // sent once the answer is in
        case ProcessAnswer::Dropped: return false;
      }
      auto p = looked.pid ? std::optional<ProcessInfo>(looked) : std::nullopt;
      ProcessCtx ctx2;
      ctx2.processKnown = true;
      ctx2.processName = looked.name;
      ctx2.processPath = looked.path;
      ctx2.processId = looked.pid;
      ctx2.sourceIp = srcText;
      dialer = route_(target, info, ctx2);
      if (p && !p->name.empty()) {
        found = std::move(looked);
        haveProcess = true;
      }
    }
    if (!dialer) {
      logDebug("[udpnat] {} no available UDP outbound (REJECT or outbound does not support UDP), dropping",
               target.toString());
      return false;
    }
  }
  if (!dialer) return false;
  if (target.port == 443) {
    bool pass = limits_.blockQuic == 2 || (limits_.blockQuic == 0 && dialer->suitsQuic());
    if (!pass) {
      logDebug("[udpnat] block-quic: dropping QUIC packet to {}", target.toString());
      return false;
    }
  }
  // Built by hand: this runs for every datagram.
  std::string key;
  key.reserve(inbound.size() + srcText.size() + info.policy.size() + 8);
  key.append(inbound).append(1, '|').append(srcText).append(1, ':').append(std::to_string(source.port));
  key.append(1, '|').append(info.policy);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    if (limits_.maxSessions == 0) return false;
    // The dialer answers before dial returns; a later answer is discarded.
    struct DialSlot {
      DatagramPtr dgram;
      bool open = true;
    };
    auto slot = std::make_shared<DialSlot>();
    dialer->dial(target, [slot](Result<DatagramPtr> r) {
      if (slot->open && r.hasValue()) slot->dgram = std::move(r.value());
    });
    slot->open = false;
    DatagramPtr dgram = std::move(slot->dgram);
    if (!dgram) return false;
    if (sessions_.size() >= limits_.maxSessions) evictForNewSession(inbound, source);
    std::string ruleText = info.rule.empty() ? std::string("-") : info.rule;
    if (!info.ruleValue.empty()) ruleText += "(" + info.ruleValue + ")";
    std::string policyText = info.policy.empty() ? std::string("DIRECT") : info.policy;
    logInfo("[UDP] {} {}{} --> {} match {} using {}", inbound, source.toString(),
            haveProcess && !found.name.empty() ? " (" + found.name + ")" : std::string(), target.toString(),
            ruleText, policyText);
    auto s = std::make_unique<Session>();
    s->key = key;
    s->inbound = std::string(inbound);
    s->client = source;
    s->policy = info.policy;
    s->datagram = std::move(dgram);
    if (connTable_) {
      ConnTable::Meta m;
      m.network = "udp";
      m.inbound = std::string(inbound);
      m.sourceIp = addrText(source);
      m.sourcePort = source.port;
      m.targetHost = target.host;
      m.targetIp = target.ip;
      m.targetPort = target.port;
      m.policy = policyText;
      m.rule = info.rule;
      m.rulePayload = info.ruleValue;
      if (haveProcess && !found.name.empty()) {
        m.process = found.name;
        m.processPath = found.path;
        m.pid = found.pid;
      }
      if (policyText == "DIRECT" && !target.ip.empty()) m.remote = fmt::format("{}:{}", target.ip, target.port);
      m.proto = std::string(classifyPayload(payload, true, target.port));
      m.log = std::make_shared<ConnLog>();
      m.log->add("Connection", fmt::format("Incoming UDP session via {}, from {}", inbound, source.toString()));
      m.log->add("Connection", fmt::format("Requested target: {}", target.toString()));
      if (haveProcess && !found.name.empty())
        m.log->add("Rule", fmt::format("Process: {} (pid {})", found.name, found.pid));
      m.log->add("Rule", fmt::format("Rule matched: {}{}", info.rule.empty() ? std::string("(none)") : info.rule,
                                     info.ruleValue.empty() ? std::string() : " " + info.ruleValue));
      m.log->add("Connector", fmt::format("Set up UDP session via {}", policyText));
      if (!m.remote.empty()) m.log->add("Socket", fmt::format("Sending to address {}", m.remote));
      std::weak_ptr<bool> alive = alive_;
      s->connId = connTable_->add(std::move(m), [this, alive, key] {
        if (alive.expired()) return;
        if (sessions_.count(key)) removeSession(key, "Disconnect: closed by controller");
      });
    }
    it = sessions_.emplace(key, std::move(s)).first;
    lru_.push_front(it->second.get());
    it->second->lruPos = lru_.begin();
    subscribe(*it->second, key);
  }
  Session& s = *it->second;
  IoResult r = s.datagram->sendTo(payload.data(), payload.size(), target);
  if (r.error == Error::Ok) {
    if (connTable_) connTable_->addUpload(s.connId, r.bytes);
    if (limits_.closeWhenReplied) ++s.awaitingReplies;
  } else if (r.error == Error::Again) {
    logDebug("[udpnat] sendTo Again, drop {} bytes to {}", payload.size(), target.toString());
  }
  touch(s, key);
  return true;
}

// A full table makes room rather than refusing: for a NAT that carries a
// whole machine's UDP, refusing new flows until old ones idle out would let
// any one program with many ports cut UDP for all the others.
void UdpNat::evictForNewSession(std::string_view inbound, const Endpoint& source) {
  if (lru_.empty()) return;
  removeSession(lru_.back()->key, "Disconnect: closed for a new session (session limit)");
  ++evictedSinceReport_;
  uint64_t now = monotonicMs();
  if (lastLimitReportMs_ == 0 || now - lastLimitReportMs_ > 9999) {
    logWarn("[udpnat] {}: session limit {} reached, closed {} least recently used session(s) for new ones since "
            "last report (latest for {})",
            inbound, limits_.maxSessions, evictedSinceReport_, source.toString());
    lastLimitReportMs_ = now;
    evictedSinceReport_ = 0;
  }
}

UdpNat::ProcessAnswer UdpNat::processOf(std::string_view inbound, const Endpoint& source, const Endpoint& target,
                                        std::span<const uint8_t> payload, ProcessCache* cache, ProcessInfo& out) {
  constexpr size_t kMaxKnown = 4096, kMaxWaitingPerClient = 64, kMaxWaiting = 1024;
  std::string key = fmt::format("{}|{}", inbound, source.toString());
  uint64_t now = monotonicMs();
  if (auto it = processes_.find(key); it != processes_.end() && now < it->second.untilMs) {
    out = it->second.info;
    return ProcessAnswer::Known;
  }
  auto remember = [this, key](const std::optional<ProcessInfo>& p) {
    if (processes_.size() >= kMaxKnown) processes_.clear();
    processes_[key] = KnownProcess{p ? *p : ProcessInfo{}, monotonicMs() + limits_.idleMs};
  };
  if (!cache || !cache->async()) {
    auto p = lookupProcess(source, target, true);
    logDebug("[udpnat] PROCESS-* rule: lookup originating process for {} → {}", source.toString(),
             p && !p->name.empty() ? p->name : std::string("(not found)"));
    remember(p);
    out = p ? *p : ProcessInfo{};
    return ProcessAnswer::Known;
  }
  // Off the loop: this client's datagrams wait for the answer, nobody else's.
  auto& queue = waiting_[key];
  bool first = queue.empty();
  if (queue.size() >= kMaxWaitingPerClient || waitingCount_ >= kMaxWaiting) {
    logDebug("[udpnat] {} waiting for its process look-up, datagram to {} dropped", source.toString(),
             target.toString());
    if (first) waiting_.erase(key);
    return ProcessAnswer::Dropped;
  }
  queue.push_back(Waiting{target, std::vector<uint8_t>(payload.begin(), payload.end())});
  ++waitingCount_;
  if (!first) return ProcessAnswer::Waiting;
  std::weak_ptr<bool> alive = alive_;
  cache->lookupUdp(source, [this, alive, key, remember, in = std::string(inbound), source](
                               std::optional<ProcessInfo> p, uint64_t) {
    if (alive.expired()) return;
    logDebug("[udpnat] PROCESS-* rule: lookup originating process for {} → {}", source.toString(),
             p && !p->name.empty() ? p->name : std::string("(not found)"));
    remember(p);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    std::vector<Waiting> queued = std::move(it->second);
    waiting_.erase(it);
    waitingCount_ -= queued.size();
    ProcessInfo info = p ? *p : ProcessInfo{};
    for (auto& w : queued) {
      if (alive.expired()) return;
      sendResolved(in, source, w.target, w.payload, &info);
    }
  });
  return ProcessAnswer::Waiting;
}

void UdpNat::subscribe(Session& s, const std::string& key) {
  if (s.datagram->isVirtual()) {
    std::weak_ptr<bool> alive = alive_;
    s.datagram->setReadyCallback([this, alive, key](uint32_t) {
      if (!alive.expired()) onReplies(key);
    });
  } else {
    loop_.watch(s.datagram->socket(), Event::Readable, [this, key](Socket, uint32_t) { onReplies(key); });
  }
}

// One timer per session, not one per datagram: it looks at the last
// activity when it fires and waits out the rest.
void UdpNat::touch(Session& s, const std::string& key) {
  s.lastActiveMs = monotonicMs();
  lru_.splice(lru_.begin(), lru_, s.lruPos);
  if (!s.idleTimerId) armIdle(s, key, limits_.idleMs);
}

void UdpNat::armIdle(Session& s, const std::string& key, uint64_t delayMs) {
  std::weak_ptr<bool> alive = alive_;
  s.idleTimerId = loop_.addTimer(static_cast<uint32_t>(delayMs), [this, alive, key] {
    if (alive.expired()) return;
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    Session& session = *it->second;
    session.idleTimerId = 0;
    uint64_t idle = monotonicMs() - session.lastActiveMs;
    if (idle < limits_.idleMs) {
      armIdle(session, key, limits_.idleMs - idle);
      return;
    }
    logDebug("[udpnat] reclaim idle session {}", key);
    removeSession(key, "Disconnect: idle timeout");
  });
}

void UdpNat::onReplies(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  bool got = false;
  while (true) {
    it = sessions_.find(key);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    Endpoint from;
    IoResult r = s.datagram->recvFrom(receiveBuffer_.data(), receiveBuffer_.size(), from);
    if (r.error != Error::Ok) break;
    got = true;
    if (connTable_) connTable_->addDownload(s.connId, r.bytes);
    if (s.awaitingReplies > 0) --s.awaitingReplies;
    std::string inbound = s.inbound;
    Endpoint client = s.client;
    reply_(inbound, client, Packet{{receiveBuffer_.data(), r.bytes}, from});
  }
  it = sessions_.find(key);
  if (it == sessions_.end()) return;
  if (limits_.closeWhenReplied && got && it->second->awaitingReplies == 0) {
    removeSession(key, "Disconnect: all replies received");
    return;
  }
  touch(*it->second, key);
}

void UdpNat::removeSession(const std::string& key, std::string_view reason) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  lru_.erase(s->lruPos);
  if (s->idleTimerId) loop_.cancelTimer(s->idleTimerId);
  if (s->datagram->isVirtual()) s->datagram->setReadyCallback({});
  else loop_.unwatch(s->datagram->socket());
  if (connTable_ && s->connId) {
    connTable_->addNote(s->connId, "Connection", std::string(reason));
    connTable_->finish(s->connId);
  }
}

}  // namespace quor
