#include "app/divert_wiring.h"

#include <unistd.h>

#include <iterator>
#include <string>

#include "core/log.h"
#include "dns/dns_message.h"
#include "dns/dns_query_log.h"
#include "dns/fake_ip_pool.h"

namespace quor::app {
namespace {

UdpNat::Limits divertLimits(uint32_t blockQuic) {
  UdpNat::Limits l;
  // As many as the diverted flows kept: a chosen program's live flow whose
  // session a smaller limit closed would go on from another source port,
  // and the answers to the old one would be lost.
  l.maxSessions = FlowTable::kFlowTableCapacity;
  l.idleMs = 60000;
  l.maxInflightResolves = 256;
  l.blockQuic = blockQuic;
  l.closeWhenReplied = false;
  return l;
}

FakeIpPool* dnsPool(const DivertState& s) { return s.hijackDns && s.ctx.fakeIp ? s.ctx.fakeIp->pool : nullptr; }

void onDivertTcp(DivertState& s, const Endpoint& destination, StreamPtr stream, const Endpoint& source,
                 const ProcessInfo& process) {
  FakeIpPool* pool = dnsPool(s);
  if (pool && destination.port == 53) {
    s.hijacks.start(*s.ctx.loop, std::move(stream), pool, s.ctx.queryLog, source);
    return;
  }
  std::optional<Endpoint> target = s.ctx.fakeIp ? resolveFakeTarget(*s.ctx.fakeIp, destination) : destination;
  if (!target) return;  // stale fake IP: closing the stream refuses it
  s.ctx.dispatcher->dispatch(*target, std::move(stream), "divert-in", nullptr, source, Endpoint{}, &process, {});
}

void onDivertUdp(DivertState& s, const Endpoint& source, const Endpoint& destination,
                 std::span<const uint8_t> payload, const ProcessInfo& process) {
  FakeIpPool* pool = dnsPool(s);
  if (pool && destination.port == 53) {
    uint8_t answer[512];
    const char* label = "fake-ip";
    size_t n = pool->answer(payload, {answer, sizeof answer});
    if (n == 0) {
      n = answerLocalPtr(pool, payload, {answer, sizeof answer});
      label = "local";
    }
    if (n > 0) {
      s.inbound->sendUdpReply(source, destination, {answer, n});
      if (s.ctx.queryLog) s.ctx.queryLog->addAnswer(source, payload, {answer, n}, label);
      return;
    }
  }
  std::optional<Endpoint> target = s.ctx.fakeIp ? resolveFakeTarget(*s.ctx.fakeIp, destination) : destination;
  if (!target || !s.udpNat) return;
  s.replySources.remember(source, destination, *target);
  s.udpNat->send("divert-in", source, *target, payload, &process);
}

// The [Divert] key an entry of this kind comes from.
std::string divertKey(ProcessMatchKind kind, bool exclude) {
  static constexpr const char* kKeys[] = {"process",      "process-wildcard",      "process-regex",
                                          "process-path", "process-path-wildcard", "process-path-regex"};
  auto i = static_cast<size_t>(kind);
  std::string key = i < std::size(kKeys) ? kKeys[i] : "process";
  return exclude ? "exclude-" + key : key;
}

void teardown(DivertState& s) {
  s.hijacks.clear();
  s.udpNat.reset();
  s.inbound.reset();
  s.diverter.reset();
  s.replySources.clear();
}

}  // namespace

DivertState::~DivertState() { stopDivert(*this); }

void appendProcessSpecs(std::vector<ProcessMatchEntry>& out, const std::vector<std::string>& texts,
                        ProcessMatchKind kind) {
  for (const auto& t : texts) out.push_back({kind, t});
}

void fillProcessSpecs(DivertState& st) {
  const DivertCfg& d = st.ctx.config->divert;
  appendProcessSpecs(st.includes, d.process, ProcessMatchKind::Name);
  appendProcessSpecs(st.includes, d.processWildcard, ProcessMatchKind::NameWildcard);
  appendProcessSpecs(st.includes, d.processRegex, ProcessMatchKind::NameRegex);
  appendProcessSpecs(st.includes, d.processPath, ProcessMatchKind::Path);
  appendProcessSpecs(st.includes, d.processPathWildcard, ProcessMatchKind::PathWildcard);
  appendProcessSpecs(st.includes, d.processPathRegex, ProcessMatchKind::PathRegex);
  appendProcessSpecs(st.excludes, d.excludeProcess, ProcessMatchKind::Name);
  appendProcessSpecs(st.excludes, d.excludeProcessWildcard, ProcessMatchKind::NameWildcard);
  appendProcessSpecs(st.excludes, d.excludeProcessRegex, ProcessMatchKind::NameRegex);
  appendProcessSpecs(st.excludes, d.excludeProcessPath, ProcessMatchKind::Path);
  appendProcessSpecs(st.excludes, d.excludeProcessPathWildcard, ProcessMatchKind::PathWildcard);
  appendProcessSpecs(st.excludes, d.excludeProcessPathRegex, ProcessMatchKind::PathRegex);
}

bool startDivert(DivertState& s) {
  if (s.diverter) return true;
  const DivertCfg& d = s.ctx.config->divert;
  DivertConfig dc;
  dc.tcpPort = d.redirectPort;
  dc.udpPort = d.redirectPort ? uint16_t(d.redirectPort + 1) : 0;
  dc.udp = d.udp;
  dc.hijackDns = d.hijackDns;
  dc.selfPid = uint32_t(::getpid());
  dc.firewallRule = d.firewallRule;
  if (d.ipv6 == "block") {
    dc.ipv6Block = true;
  } else if (d.ipv6 == "off") {
    dc.ipv6Block = false;
  } else {
    logError("[Divert] ipv6 = '{}' is invalid (valid: block / off; Divert does not yet support v6 forwarding)",
             d.ipv6);
    return false;
  }
  auto created = s.ctx.createDiverter ? s.ctx.createDiverter(*s.ctx.loop) : createPacketDiverter(*s.ctx.loop);
  if (!created) {
    logError("[Divert] failed to start: {}", errorName(created.error()));
    return false;
  }
  s.diverter = created.take();
  if (ProcessCache* cache = s.ctx.processCache) {
    s.diverter->udpOwnerLookup = [cache](const Endpoint& local,
                                         std::function<void(std::optional<ProcessInfo>)> done) {
      cache->lookupUdp(local, [done = std::move(done)](std::optional<ProcessInfo> p, uint64_t) { done(std::move(p)); });
    };
  }
  s.hijackDns = dc.hijackDns;
  ProcessMatchReport report = s.diverter->processRules().update(s.includes, s.excludes, true);
  for (const auto& e : report.errors)
    logWarn("config: [Divert] {} = '{}': {}, ignored", divertKey(e.kind, e.exclude), e.value, e.message);
  if (s.diverter->processRules().includeCount() == 0) {
    logWarn("[Divert] enable = true but there are no process* rules — **no process will be intercepted**. Add a "
            "process / process-path entry in the config (six forms, see docs/CONFIG.md), or push rules via the "
            "control channel divert.rules.add");
  }
  s.inbound = std::make_unique<DivertInbound>(*s.ctx.loop, *s.diverter, "divert-in");
  DivertState* st = &s;
  if (dc.udp) {
    s.replySources.setLoop(s.ctx.loop);
    s.udpNat = std::make_unique<UdpNat>(
        *s.ctx.loop, s.ctx.udpDialer,
        [st](std::string_view, const Endpoint& client, const Packet& pkt) {
          if (st->inbound) st->inbound->sendUdpReply(client, st->replySources.replySource(client, pkt.from), pkt.payload);
        },
        divertLimits(s.ctx.blockQuic));
    s.udpNat->setRoute(s.ctx.udpRoute);
    s.udpNat->setConnTable(s.ctx.connTable);
    s.udpNat->resolver = s.ctx.resolver;
    s.udpNat->onResolved = [st](const Endpoint& client, const Endpoint& resolved) {
      st->replySources.rememberResolved(client, resolved);
    };
    s.inbound->udpHandler = [st](const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> p,
                                 const ProcessInfo& proc) { onDivertUdp(*st, src, dst, p, proc); };
  }
  // A failed decision thread already removed the rules; the rest goes too.
  s.diverter->onFailure = [st] { st->ctx.loop->addTimer(0, [st] { stopDivert(*st); }); };
  Error e = s.inbound->start(dc, [st](const Endpoint& dst, StreamPtr stream, const Endpoint& src,
                                      const ProcessInfo& proc) { onDivertTcp(*st, dst, std::move(stream), src, proc); });
  if (e != Error::Ok) {
    logError("[Divert] failed to start: {}", errorName(e));
    teardown(s);
    return false;
  }
  logInfo("[Divert] enabled ({} include rule(s), {} exclude rule(s), redirect port {})",
          s.diverter->processRules().includeCount(), s.diverter->processRules().excludeCount(), s.inbound->tcpPort());
  if (s.ctx.publishRules) s.ctx.publishRules(&s.diverter->processRules());
  return true;
}

void stopDivert(DivertState& s) {
  if (!s.diverter) return;
  if (s.ctx.publishRules) s.ctx.publishRules(nullptr);
  s.diverter->processRules().snapshot(s.includes, s.excludes);
  size_t closed = 0;
  if (s.ctx.connTable) {
    for (const auto& e : s.ctx.connTable->active())
      if (e.meta.inbound == "divert-in" && s.ctx.connTable->closeById(e.id)) ++closed;
  }
  if (s.inbound) s.inbound->stop();
  teardown(s);
  logInfo("[Divert] inbound stopped ({} in-flight connection(s) closed, {} rule(s) preserved)", closed,
          s.includes.size() + s.excludes.size());
}

}  // namespace quor::app
