#include "app/diag_wiring.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/underlying_chain.h"
#include "core/config_diagnostics.h"
#include "core/monotonic_clock.h"
#include "diag/trace_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/outbound.h"
#include "transport/tls/tls_dialer.h"

namespace quor::app {

namespace {

struct PreludeLine {
  bool warn;
  std::string text;
};

Outbound* findRunning(const AppControlFacade& f, std::string_view name) {
  for (Outbound* o : f.outbounds)
    if (o && o->name() == name) return o;
  return nullptr;
}

std::string protocolLine(const OutboundCfg& e) {
  std::string network = entryParam(e, "network", "tcp");
  std::string net = network != "tcp" ? " over " + network : std::string();
  std::string sec;
  if (entryParam(e, "reality") == "true" || !entryParam(e, "public-key").empty()) {
    sec = " (REALITY)";
  } else {
    bool tlsDefault = e.type == "vless" || e.type == "trojan" || e.type == "anytls";
    if (entryParam(e, "tls", tlsDefault ? "true" : "false") == "true") sec = " (TLS)";
  }
  return fmt::format("Proxy protocol: {}{}{}", e.type, net, sec);
}

}  // namespace

std::unique_ptr<Dialer> makeDiagTlsDialer(EventLoop& loop, Dialer& inner) {
  auto d = std::make_unique<TlsDialer>(loop, inner, TlsDialer::Config{});
  if (!d->hasContext()) return nullptr;
  return d;
}

DiagStarter::~DiagStarter() {
  if (sweepTimer_ && refs_.loop) refs_.loop->cancelTimer(sweepTimer_);
}

diag::Runner::Options DiagStarter::runOptions() const {
  diag::Runner::Options o;
  o.loop = refs_.loop;
  o.resolver = refs_.resolver;
  EventLoop* loop = refs_.loop;
  o.wrapTls = [loop](Dialer& inner) { return makeDiagTlsDialer(*loop, inner); };
  if (const Config* c = refs_.facade->config) {
    const GeneralCfg& g = c->general;
    o.defaultTestUrl = g.proxyTestUrl;
    if (!g.diagDnsServer.empty()) o.dnsServer = diag::parseHostPort(g.diagDnsServer, 53);
    if (!g.diagStunServer.empty()) o.stunServer = diag::parseHostPort(g.diagStunServer, 3478);
    o.speedHost = g.diagSpeedHost;
  }
  return o;
}

control::ControlFacade::DiagStart DiagStarter::start(const diag::Request& request, diag::LineSink onLine,
                                                     diag::DoneSink onDone, std::string& runId, std::string& error) {
  const std::string& t = request.test;
  if (t != "tcp" && t != "udp" && t != "nat" && t != "download" && t != "upload") {
    error = "test 只能是 tcp / udp / nat / download / upload";
    return 2;
  }
  if (request.bytes > kMaxBytes) return error = fmt::format("bytes 超过上限 {}", kMaxBytes), 2;
  if (request.concurrency < 1 || request.concurrency > kMaxConcurrency)
    return error = fmt::format("concurrency 须在 1..{}", kMaxConcurrency), 2;
  if (request.durationMs > kMaxDurationMs) return error = fmt::format("durationMs 超过上限 {}", kMaxDurationMs), 2;
  AppControlFacade& f = *refs_.facade;
  Outbound* running = findRunning(f, request.name);
  if (!running) return 1;

  std::string id = fmt::format("diag-{}", counter_ + 1);
  auto context = std::make_shared<diag::Context>(id, std::move(onLine));
  std::vector<PreludeLine> prelude;
  std::string name = request.name;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::string member(running->current());
    Outbound* next = member.empty() ? nullptr : findRunning(f, member);
    if (!next) break;
    prelude.push_back({false, fmt::format("Policy group '{}' selected '{}'", name, member)});
    name = member;
    running = next;
  }

  auto session = std::make_unique<Session>();
  const OutboundCfg* entry = nullptr;
  if (f.config)
    for (const auto& p : f.config->proxies)
      if (p.name == name) entry = &p;
  Outbound* outbound = running;
  if (entry && refs_.factory && refs_.trace) {
    session->slot = std::make_unique<ProxySlot>();
    std::vector<std::string> warnings;
    bool built = false;
    {
      ConfigDiagnostics collect;
      refs_.trace->wrap = [context](Dialer& inner, uint32_t kind, std::string label, Resolver* r) {
        return std::make_unique<diag::TraceDialer>(inner, context, kind, std::move(label), r);
      };
      built = refs_.factory->build(*f.config, *entry, *session->slot);
      refs_.trace->wrap = nullptr;
      for (const auto& e : collect.entries) warnings.push_back(e.message);
    }
    if (!built || !session->slot->outbound) {
      error = "节点 '" + name + "' 建不出来（配置有误，用 config.validate 看原因）";
      return 2;
    }
    outbound = session->slot->outbound.get();
    prelude.push_back({false, protocolLine(*entry)});
    prelude.push_back({false, fmt::format("Server: {}:{}", entry->server, entry->port)});
    std::string_view chain = underlyingProxyOf(*entry);
    if (!chain.empty() && !isBuiltinPolicy(chain))
      prelude.push_back({false, fmt::format("Underlying proxy: '{}'", chain)});
    for (auto& w : warnings) prelude.push_back({true, "[Config] " + w});
  } else {
    prelude.push_back({false, fmt::format("Proxy protocol: {} (built-in)", name)});
  }

  if (current_) {
    if (current_->runner && !current_->runner->finished()) current_->runner->cancel();
    park(std::move(current_));
  }
  runId = id;
  ++counter_;
  session->runId = id;
  session->context = context;
  session->runner = diag::Runner::create(runOptions(), context, outbound, outbound->packetDialer(), request, name,
                                         std::move(onDone));
  std::weak_ptr<diag::Runner> weak = session->runner;
  current_ = std::move(session);
  refs_.loop->post([weak, context, prelude = std::move(prelude)] {
    auto run = weak.lock();
    if (!run || run->finished()) return;
    for (const auto& l : prelude) context->log(l.warn ? "warn" : "info", l.text);
    run->start();
  });
  return 0;
}

bool DiagStarter::cancel(const std::string& runId) {
  if (!current_ || current_->runId != runId || !current_->runner || current_->runner->finished()) return false;
  current_->runner->cancel();
  return true;
}

void DiagStarter::park(std::unique_ptr<Session> s) {
  if (!s) return;
  s->parkedAtMs = monotonicMs();
  parked_.push_back(std::move(s));
  if (parked_.size() == 1) sweepTimer_ = refs_.loop->addTimer(kParkMs, [this] { sweep(); });
}

void DiagStarter::sweep() {
  sweepTimer_ = 0;
  uint64_t now = monotonicMs();
  std::vector<std::unique_ptr<Session>> keep;
  for (auto& s : parked_)
    if (now - s->parkedAtMs < kParkMs) keep.push_back(std::move(s));
  parked_ = std::move(keep);
  if (!parked_.empty()) sweepTimer_ = refs_.loop->addTimer(kParkMs, [this] { sweep(); });
}

}  // namespace quor::app
