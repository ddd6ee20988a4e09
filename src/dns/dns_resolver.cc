#include "dns/dns_resolver.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"
#include "core/wall_clock.h"
#include "dns/system_lookup.h"
#include "transport/http/http_client.h"

namespace quor {
namespace {

constexpr size_t kMaxUpstreams = 16;

}  // namespace

DnsResolver::DnsResolver(EventLoop& loop, Options&& options)
    : loop_(loop), opts_(std::move(options)), cache_(opts_.cacheSize) {
  size_t plain = opts_.udpServers.size() + opts_.tcpServers.size();
  if (plain > kMaxUpstreams) {
    logWarn("[dns] {} upstreams configured, using first {} only", plain, kMaxUpstreams);
    if (opts_.udpServers.size() > kMaxUpstreams) opts_.udpServers.resize(kMaxUpstreams);
    opts_.tcpServers.resize(std::min(opts_.tcpServers.size(), kMaxUpstreams - opts_.udpServers.size()));
  }
  if (opts_.dohUrls.size() > kMaxUpstreams) {
    logWarn("[dns] {} DoH upstreams configured, using first {} only", opts_.dohUrls.size(), kMaxUpstreams);
    opts_.dohUrls.resize(kMaxUpstreams);
  }
  bool dohConfigured = !opts_.dohUrls.empty();
  if (dohConfigured) {
    if (opts_.dohDialer) {
      dohClient_ = std::make_unique<HttpClient>(loop_);
      for (auto& url : opts_.dohUrls) logInfo("[dns] DoH upstream: {}", redactUrl(url));
    } else {
      logWarn("[dns] DoH {} has no transport dialer, ignored", redactUrl(opts_.dohUrls.front()));
      opts_.dohUrls.clear();
    }
  }
  // Only a resolver that was given no upstream at all answers from the
  // operating system by itself. One whose DoH servers cannot be used must
  // not quietly send its names to the system's plaintext resolver: that
  // happens only where the server list names "system".
  if (opts_.udpServers.empty() && opts_.tcpServers.empty() && !dohClient_) {
    if (!dohConfigured)
      opts_.useSystem = true;
    else if (!opts_.useSystem)
      logWarn("[dns] {}: no usable upstream left, lookups will fail (list \"system\" to allow the operating "
              "system's resolver)",
              opts_.group.empty() ? std::string("dns-server") : "[DNS Server] " + opts_.group);
  }
  if (opts_.rounds == 0) opts_.rounds = 1;
  blockingLookup_ = systemBlockingLookup;
}

DnsResolver::~DnsResolver() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->loop = nullptr;
  }
  if (drainTimer_) loop_.cancelTimer(drainTimer_);
  for (auto& [name, q] : pending_) {
    if (q->timer) loop_.cancelTimer(q->timer);
    closeTcp(*q);
  }
  for (auto& s : udpSocket_)
    if (s && !s->isVirtual()) loop_.unwatch(s->socket());
}

void DnsResolver::addHost(std::string name, std::string address, bool ipv6) {
  hosts_[toLowerAscii(name)] = Answer{std::move(address), ipv6};
}

DnsResolver::Query* DnsResolver::findQuery(const std::string& name) {
  auto it = pending_.find(name);
  return it == pending_.end() ? nullptr : it->second.get();
}

std::vector<Endpoint> DnsResolver::toEndpoints(const std::vector<Answer>& answers, const std::string& name,
                                               uint16_t port) const {
  std::vector<Endpoint> out;
  out.reserve(answers.size());
  for (auto& a : answers) {
    Endpoint e;
    e.host = name;
    e.ip = a.address;
    e.port = port;
    e.ipv6 = a.ipv6;
    out.push_back(std::move(e));
  }
  return out;
}

void DnsResolver::resolve(std::string_view host, uint16_t port, Completion done) {
  std::string name = toLowerAscii(host);
  // A fully qualified name is the same name: replies carry it without the dot.
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return done(Error::Config);
  if (stopped_) return done(Error::Closed);

  uint8_t buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1)
    return done(std::vector<Endpoint>{Endpoint::fromIp(name, port, false)});
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1)
    return done(std::vector<Endpoint>{Endpoint::fromIp(name, port, true)});

  if (auto it = hosts_.find(name); it != hosts_.end()) {
    std::vector<Answer> one{it->second};
    if (queryLog_)
      recordResolution(name, {it->second.address}, false, "hosts", 0, "NOERROR", wallClockMs(), {});
    return done(toEndpoints(one, name, port));
  }
  std::vector<Answer> cached;
  if (cache_.lookup(name, monotonicMs(), cached)) {
    if (queryLog_) {
      std::vector<std::string> addrs;
      for (auto& a : cached) addrs.push_back(a.address);
      recordResolution(name, addrs, true, "cache", 0, "NOERROR", wallClockMs(), {});
    }
    return done(toEndpoints(cached, name, port));
  }
  if (Query* q = findQuery(name)) {
    // One network query serves every caller; each keeps its own port.
    q->callbacks.push_back({port, std::move(done)});
    return;
  }
  if (pending_.size() >= kDnsMaxPending) {
    uint64_t held = 0;
    if (warnings_.allow("in-flight", held))
      logWarn("[dns] in-flight queries at limit {}, rejecting {}{}", kDnsMaxPending, name, LogThrottle::heldText(held));
    return done(Error::Mem);
  }
  auto q = std::make_unique<Query>();
  q->name = name;
  q->serial = nextSerial_++;
  q->startMs = monotonicMs();
  q->startWallMs = wallClockMs();
  q->callbacks.push_back({port, std::move(done)});
  Query& ref = *q;
  pending_[name] = std::move(q);
  if (dohClient_)
    sendDoh(ref);
  else if (!opts_.udpServers.empty() || !opts_.tcpServers.empty())
    sendOrQueue(ref);
  else if (opts_.useSystem && !noSystemFallback_)
    fallbackToSystem(name);
  else
    finish(name, Error::Io);
}

void DnsResolver::endDecision(Query& q) {
  std::string name = q.name;
  if (!q.answers.empty())
    finish(name, Error::Ok);
  else if (opts_.useSystem && !noSystemFallback_)
    fallbackToSystem(name);
  else
    finish(name, q.rcode > 0 ? Error::Route : Error::Io);
}

void DnsResolver::finish(const std::string& key, Error error) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  std::unique_ptr<Query> q = std::move(it->second);
  pending_.erase(it);
  if (q->timer) loop_.cancelTimer(q->timer);
  q->timer = 0;
  if (q->idA) ids_.erase(q->idA);
  if (q->idAAAA) ids_.erase(q->idAAAA);
  closeTcp(*q);
  if (!opts_.group.empty()) q->label = opts_.group + ":" + q->label;
  Error reported = error;
  if (error == Error::Ok && q->answers.empty()) reported = Error::Io;
  uint64_t ms = monotonicMs() - q->startMs;
  std::vector<std::string> addrs;
  for (auto& a : q->answers) addrs.push_back(a.address);
  if (reported == Error::Ok) {
    if (logEnabled(LogLevel::Debug))
      logDebug("[DNS] {} --> {} ({}ms, ttl {}s, {})", q->name, fmt::join(addrs, ", "), ms, q->ttl, q->label);
  } else if (logEnabled(LogLevel::Warn)) {
    // By name: each name that fails is still said.
    uint64_t held = 0;
    if (warnings_.allow("failed " + q->name, held))
      logWarn("[DNS] {} resolve failed: {} ({}ms{}{}){}", q->name, errorName(reported), ms,
              opts_.group.empty() ? "" : ", group ", opts_.group, LogThrottle::heldText(held));
  }
  if (queryLog_) {
    std::string rc;
    if (error == Error::Timeout) rc = "TIMEOUT";
    else if (reported == Error::Ok) rc = "NOERROR";
    else if (q->rcode < 0) rc = "SERVFAIL";
    else rc = rcodeName(uint8_t(q->rcode));
    recordResolution(q->name, addrs, false, q->label, ms, rc, q->startWallMs, std::move(q->notes));
  }
  if (reported != Error::Ok) {
    for (auto& w : q->callbacks) w.done(reported);
    return;
  }
  cache_.store(q->name, q->answers, q->ttl, monotonicMs());
  for (auto& w : q->callbacks) w.done(toEndpoints(q->answers, q->name, w.port));
}

void DnsResolver::stop() {
  stopped_ = true;
  dohClient_.reset();  // its pending requests end without completions
  for (auto& [name, q] : pending_) closeTcp(*q);
}

// ---- trace and query log ----

void DnsResolver::addNote(Query& q, std::string kind, std::string who, std::string text) {
  if (!queryLog_ || q.notes.size() >= 24) return;
  q.notes.push_back(Note{uint32_t(monotonicMs() - q.startMs), std::move(kind), std::move(who), std::move(text)});
}

void DnsResolver::recordResolution(const std::string& name, const std::vector<std::string>& addresses,
                                   bool fromCache, std::string answeredBy, uint64_t latencyMs,
                                   std::string rcodeText, int64_t timeMs, std::vector<Note> notes) {
  if (!queryLog_) return;
  DnsQueryRecord r;
  r.timeMs = timeMs;
  r.domain = name;
  r.qtype = opts_.ipv6 ? "A+AAAA" : "A";
  r.answers = addresses;
  r.cached = fromCache;
  r.upstream = std::move(answeredBy);
  r.durationMs = latencyMs;
  r.rcode = std::move(rcodeText);
  r.path = std::move(notes);
  queryLog_->append(std::move(r));
}

std::string DnsResolver::replySummary(const DnsResponse& resp, uint16_t qtype) const {
  std::string s = rrTypeName(qtype) + " " + rcodeName(resp.rcode);
  if (resp.truncated) s += " TC";
  if (!resp.addresses.empty()) {
    uint32_t minTtl = UINT32_MAX;
    for (auto& a : resp.addresses) minTtl = std::min(minTtl, a.ttl);
    s += fmt::format(" {} addr ttl {}", resp.addresses.size(), minTtl);
  } else if (resp.rcode == 0) {
    s += " no records";
  }
  if (!resp.cnames.empty()) s += " \xC2\xB7 CNAME " + fmt::format("{}", fmt::join(resp.cnames, " \xE2\x86\x92 "));
  return s;
}

// ---- operating-system fallback, network change, prewarm ----

void DnsResolver::fallbackToSystem(const std::string& name) {
  Query* q = findQuery(name);
  if (!q) return;
  q->label = "system";
  addNote(*q, "system", "system", "fallback to OS resolver");
  if (systemLookups_ >= 4) {
    logDebug("[dns] {}: system lookups at limit {}, failing", name, 4);
    return finish(name, Error::Io);
  }
  if (q->timer) loop_.cancelTimer(q->timer);
  q->timer = 0;
  if (q->idA) ids_.erase(q->idA);
  if (q->idAAAA) ids_.erase(q->idAAAA);
  q->idA = q->idAAAA = 0;
  q->pendingA = q->pendingAAAA = false;
  closeTcp(*q);
  q->viaSystem = true;
  ++systemLookups_;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->loop = &loop_;
  }
  uint16_t port = q->callbacks.empty() ? 0 : q->callbacks.front().port;
  bool started = startLookupThread([this, gate = gate_, name, port, lookup = blockingLookup_]() {
    auto result = lookup(name, port);
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->loop) return;
    gate->loop->post([this, gate, name, result = std::move(result)]() mutable {
      {
        std::lock_guard<std::mutex> l(gate->mutex);
        if (!gate->loop) return;
      }
      onSystemResult(name, std::move(result));
    });
  });
  if (!started) {
    // Every caller expects one answer: give the slot back and fail the query.
    --systemLookups_;
    q->viaSystem = false;
    finish(name, Error::Io);
  }
}

void DnsResolver::onSystemResult(const std::string& name, Result<std::vector<Endpoint>> result) {
  --systemLookups_;
  Query* q = findQuery(name);
  if (!q) return;
  if (result.hasValue()) {
    for (auto& e : result.value()) {
      if (e.ipv6 && !opts_.ipv6) continue;
      q->answers.push_back(Answer{e.ip, e.ipv6});
    }
  }
  q->ttl = 60;
  finish(name, q->answers.empty() ? Error::Io : Error::Ok);
}

void DnsResolver::onNetworkChange() {
  rebuildSockets("network change");
  dropIdle();
  prewarm();
  // DoH queries in flight go on on their own requests.
  if (dohClient_) return;
  if (opts_.udpServers.empty() && opts_.tcpServers.empty()) return;
  std::vector<std::string> names;
  for (auto& [name, q] : pending_) {
    if (q->queued || q->viaSystem || q->round == 0) continue;
    closeTcp(*q);
    names.push_back(name);
  }
  for (auto& n : names)
    if (Query* q = findQuery(n)) sendOrQueue(*q);
}

}  // namespace quor
