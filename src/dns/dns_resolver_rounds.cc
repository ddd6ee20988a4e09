// Rounds, message ids and the send-rate bucket of the plain upstreams.
#include <sys/random.h>

#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "dns/dns_resolver.h"

namespace quor {
namespace {

constexpr uint64_t kBucketCapacity = 40000;
constexpr uint64_t kRefillPerMs = 100;
constexpr uint64_t kCostPerType = 1000;

// Ids come from the kernel's secure generator: a predictable id would let an
// off-path sender forge answers, and answers drive routing.
uint16_t secureRandom16() {
  thread_local uint16_t pool[128];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    auto* p = reinterpret_cast<uint8_t*>(pool);
    while (got < sizeof pool) {
      ssize_t n = getrandom(p + got, sizeof pool - got, 0);
      if (n > 0) got += size_t(n);
    }
    left = 128;
  }
  return pool[--left];
}

}  // namespace

uint64_t DnsResolver::allUpstreamsMask() const {
  size_t n = dohClient_ ? opts_.dohUrls.size() : opts_.udpServers.size() + opts_.tcpServers.size();
  return n >= 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1);
}

void DnsResolver::refillTokens() {
  uint64_t now = bucketClock_ ? bucketClock_() : monotonicMs();
  if (lastRefillMs_ != 0 && now > lastRefillMs_)
    tokens_ = std::min(kBucketCapacity, tokens_ + (now - lastRefillMs_) * kRefillPerMs);
  lastRefillMs_ = now;
}

bool DnsResolver::takeTokens(uint64_t n) {
  refillTokens();
  uint64_t cost = std::min<uint64_t>(n, 40) * kCostPerType;
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

void DnsResolver::sendOrQueue(Query& q) {
  if (waiting_.empty() && takeTokens(opts_.ipv6 ? 2 : 1)) return sendRound(q);
  q.queued = true;
  addNote(q, "queue", "", fmt::format("{} waiting", waiting_.size()));
  waiting_.push_back(q.name);
  armDrain();
}

void DnsResolver::armDrain() {
  if (waiting_.empty() || drainTimer_) return;
  refillTokens();
  uint64_t need = (opts_.ipv6 ? 2 : 1) * kCostPerType;
  uint32_t delay = 0;
  if (tokens_ < need) delay = uint32_t(std::max<uint64_t>(1, (need - tokens_ + 99) / 100));
  drainTimer_ = loop_.addTimer(delay, [this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    drain();
  });
}

void DnsResolver::drain() {
  drainTimer_ = 0;
  while (!waiting_.empty()) {
    Query* q = findQuery(waiting_.front());
    if (q && q->queued) {
      if (!takeTokens(opts_.ipv6 ? 2 : 1)) break;
      waiting_.pop_front();
      q->queued = false;
      sendRound(*q);
    } else {
      waiting_.pop_front();
    }
  }
  armDrain();
}

uint16_t DnsResolver::newQueryId() {
  for (int i = 0; i < 256; ++i) {
    uint16_t id = secureRandom16();
    if (id == 0) continue;
    if (!ids_.count(id)) return id;
  }
  return 0;
}

void DnsResolver::sendRound(Query& q) {
  if (q.round == 0) {
    q.idA = newQueryId();
    if (q.idA == 0) return finish(q.name, Error::Mem);
    ids_[q.idA] = q.name;  // reserve before drawing the second id
    q.pendingA = true;
    if (opts_.ipv6) {
      q.idAAAA = newQueryId();
      q.pendingAAAA = q.idAAAA != 0;
    }
  }
  q.round += 1;
  uint8_t msgA[1232], msgAAAA[1232];
  size_t lenA = q.pendingA ? buildDnsQuery(msgA, q.idA, q.name, 1) : 0;
  size_t lenAAAA = q.pendingAAAA ? buildDnsQuery(msgAAAA, q.idAAAA, q.name, 28) : 0;
  if (lenA) ids_[q.idA] = q.name;
  if (lenAAAA) ids_[q.idAAAA] = q.name;

  std::string asked;
  size_t counted = 0;
  bool sendError[2] = {false, false};
  for (size_t i = 0; i < opts_.udpServers.size(); ++i) {
    const Endpoint& up = opts_.udpServers[i];
    Datagram* s = socketFor(up.ipv6);
    if (!s) continue;
    if (lenA && !(q.doneA >> i & 1)) sendUdpQuery(msgA, lenA, up, sendError);
    if (lenAAAA && !(q.doneAAAA >> i & 1)) sendUdpQuery(msgAAAA, lenAAAA, up, sendError);
    if (!asked.empty()) asked += ", ";
    asked += upstreamLabel(i);
    ++counted;
  }
  if (tcpDialer_) {
    for (size_t t = 0; t < opts_.tcpServers.size(); ++t) {
      uint64_t index = opts_.udpServers.size() + t;
      if (!asked.empty()) asked += ", ";
      asked += upstreamLabel(index);
      ++counted;
      bool has = std::any_of(q.tcp.begin(), q.tcp.end(), [&](auto& a) { return a.index == index; });
      if (!has) dialTcp(q, index);
      if (!findQuery(q.name)) return;  // a dial that completed at once may have ended it
    }
  }
  const char* types = (lenA && lenAAAA) ? "A+AAAA" : (lenAAAA ? "AAAA" : "A");
  addNote(q, "send", asked,
          fmt::format("round {} \xC2\xB7 {}{}", q.round, types,
                      (sendError[0] || sendError[1]) ? " \xC2\xB7 send error" : ""));
  if ((sendError[0] || sendError[1])) {
    uint64_t now = monotonicMs();
    if (now - lastRebuildMs_ >= opts_.timeoutMs) {
      lastRebuildMs_ = now;
      if (sendError[0]) closeSocket(false);
      if (sendError[1]) closeSocket(true);
      logInfo("[dns] upstream socket send error, will rebuild next round (v4={} v6={})", sendError[0],
              sendError[1]);
    }
  }
  if (counted == 0) return finish(q.name, Error::Io);
  q.label = asked;
  if (q.timer) loop_.cancelTimer(q.timer);
  armTimeout(q);
}

void DnsResolver::sendUdpQuery(const uint8_t* msg, size_t len, const Endpoint& to, bool sendError[2]) {
  Datagram* s = socketFor(to.ipv6);
  if (!s) return;
  IoResult r = s->sendTo(msg, len, to);
  if (r.error == Error::Ok || r.error == Error::Again) return;
  logDebug("[dns] send query to {} failed: {}", to.toString(), errorName(r.error));
  sendError[to.ipv6 ? 1 : 0] = true;
}

void DnsResolver::armTimeout(Query& q) {
  q.timer = loop_.addTimer(opts_.timeoutMs, [this, alive = std::weak_ptr<int>(alive_), name = q.name] {
    if (alive.expired()) return;
    onTimeout(name);
  });
}

void DnsResolver::onTimeout(const std::string& name) {
  Query* q = findQuery(name);
  if (!q) return;
  q->timer = 0;
  addNote(*q, "timeout", "", fmt::format("round {} \xC2\xB7 no usable answer in {}ms", q->round, opts_.timeoutMs));
  if (q->rcode == -1 && q->answers.empty()) {
    ++unanswered_;
    if (unanswered_ >= 3 && monotonicMs() - lastRebuildMs_ >= opts_.timeoutMs)
      rebuildSockets("consecutive queries without response");
  }
  if (q->round < opts_.rounds) return sendOrQueue(*q);
  if (!q->answers.empty()) return finish(name, Error::Ok);
  if (opts_.useSystem && !noSystemFallback_) {
    logDebug("[dns] {} timed out ({} round(s)), falling back to system resolver", name, q->round);
    return fallbackToSystem(name);
  }
  if (q->rcode == -1) {
    logDebug("[dns] {} timed out ({} round(s))", name, q->round);
    return finish(name, Error::Timeout);
  }
  finish(name, q->rcode > 0 ? Error::Route : Error::Io);
}

bool DnsResolver::handleReply(Query& q, uint64_t i, const DnsResponse& resp, bool viaTcp) {
  if (resp.questionName != q.name) return false;
  bool matchA = resp.id == q.idA && q.pendingA;
  bool matchAAAA = resp.id == q.idAAAA && q.pendingAAAA;
  if (!matchA && !matchAAAA) {
    if (queryLog_ && (resp.id == q.idA || resp.id == q.idAAAA))
      addNote(q, "late", upstreamLabel(i), replySummary(resp, resp.questionType));
    return false;
  }
  bool fromUdpUpstream = i < opts_.udpServers.size();
  std::string who = upstreamLabel(i);
  if (viaTcp && fromUdpUpstream) who += " (tcp)";
  addNote(q, (resp.truncated && !viaTcp) ? "tc" : "reply", who, replySummary(resp, resp.questionType));
  if (resp.truncated && !viaTcp) {
    if (tcpDialer_) {
      bool has = std::any_of(q.tcp.begin(), q.tcp.end(), [&](auto& a) { return a.index == i; });
      if (has) return false;
      logDebug("[dns] {} reply truncated (TC=1), retrying over TCP for full response", q.name);
      std::string name = q.name;
      dialTcp(q, i);
      return !findQuery(name);
    }
    logDebug("[dns] {} reply truncated (TC=1) and no TCP dialer, using partial records", q.name);
  }
  size_t kept = 0;
  bool hadAnswers = !q.answers.empty();
  for (auto& a : resp.addresses) {
    if (a.ipv6 && !opts_.ipv6) continue;
    q.ttl = std::min(q.ttl, a.ttl);
    q.answers.push_back(Answer{a.address, a.ipv6});
    ++kept;
  }
  if (kept > 0) {
    q.rcode = std::max(q.rcode, 0);
    if (!hadAnswers) q.label = upstreamLabel(i);
    ids_.erase(resp.id);
    if (matchA) q.pendingA = false;
    if (matchAAAA) q.pendingAAAA = false;
  } else {
    q.rcode = std::max<int32_t>(q.rcode, resp.rcode);
    if (matchA) q.doneA |= uint64_t(1) << i;
    else q.doneAAAA |= uint64_t(1) << i;
  }
  retireIds(q);
  if (q.pendingA || q.pendingAAAA) return false;
  endDecision(q);
  return true;
}

void DnsResolver::retireIds(Query& q) {
  uint64_t all = allUpstreamsMask();
  if (q.pendingA && q.doneA && ((q.doneA & all) == all || !q.answers.empty())) {
    q.pendingA = false;
    ids_.erase(q.idA);
  }
  if (q.pendingAAAA && q.doneAAAA && ((q.doneAAAA & all) == all || !q.answers.empty())) {
    q.pendingAAAA = false;
    ids_.erase(q.idAAAA);
  }
}

}  // namespace quor
