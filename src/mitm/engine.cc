#include "mitm/engine.h"

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "qutls/qutls.h"

namespace quor::mitm {

Engine::Ctx::~Ctx() {
  if (ctx) qutls_ctx_free(ctx);
}

Engine::Engine(EventLoop& loop, Options options) : loop_(loop), opts_(std::move(options)), jobs_(opts_.bodyBudgetBytes), capture_(loop) {
  rebuildUpstreamContext();
}

Engine::~Engine() {
  stopAllSessions();
  if (ca_) qutls_cert_free(ca_);
  ca_ = nullptr;
  skipped_.clear();
  skipOrder_.clear();
  sessions_.clear();
  serverCtx_.reset();
  upstreamCtx_.reset();
}

void Engine::rebuildUpstreamContext() {
  upstreamCtx_.reset();
  qutls_config cfg{};
  cfg.alpn = "h2,http/1.1";
  cfg.ca = opts_.upstreamCaPem.empty() ? nullptr : opts_.upstreamCaPem.c_str();
  cfg.insecure = opts_.skipServerCertVerify ? 1 : 0;
  cfg.fingerprint = "chrome";
  qutls_ctx* c = qutls_ctx_new(&cfg);
  if (!c) {
    logWarn("[mitm] failed to create upstream TLS context, MITM disabled");
    return;
  }
  upstreamCtx_ = std::make_shared<Ctx>(c);
}

void Engine::configure(bool autoSkipPinned, bool skipServerCertVerify) {
  opts_.autoSkipPinned = autoSkipPinned;
  if (skipServerCertVerify == opts_.skipServerCertVerify && upstreamCtx_) return;
  opts_.skipServerCertVerify = skipServerCertVerify;
  rebuildUpstreamContext();
}

bool Engine::installCa(qutls_cert* ca) {
  serverCtx_.reset();
  if (ca_) qutls_cert_free(ca_);
  ca_ = ca;
  if (!ca_) return false;
  qutls_ctx* c = qutls_ctx_new_mitm(ca_, "h2,http/1.1", 256, 397);
  if (!c) {
    logWarn("[mitm] failed to create MITM server context");
    return false;
  }
  serverCtx_ = std::make_shared<Ctx>(c);
  return true;
}

bool Engine::admit(std::string_view host) {
  if (!hasContexts() || host.empty()) return false;
  if (isSkipped(host)) return false;
  if (sessions_.size() < opts_.maxSessions) {
    capLogged_ = false;
    return true;
  }
  if (!capLogged_) {
    capLogged_ = true;
    logWarn("[mitm] {} connections are already being decrypted, new ones pass through untouched", sessions_.size());
  }
  return false;
}

Session* Engine::accept(StreamPtr client, std::vector<uint8_t> firstBytes, std::string_view hostView,
                        const Endpoint& target, bool tls, Hooks hooks) {
  if (tls && !hasContexts()) return nullptr;  // the stream closes with `client`
  std::string host = toLowerAscii(hostView);
  auto outer = std::move(hooks.onClientTlsFailure);
  hooks.onClientTlsFailure = [this, host, outer](int32_t alert) {
    onClientRejectedCert(host, alert);
    if (outer) outer(alert);
  };
  auto entry = std::make_unique<SessionEntry>();
  if (tls) {
    entry->serverCtx = serverCtx_;
    entry->upstreamCtx = upstreamCtx_;
  }
  entry->onFinished = hooks.onFinished;
  Session::Config cfg;
  cfg.serverCtx = tls ? serverCtx_->ctx : nullptr;
  cfg.upstreamCtx = tls ? upstreamCtx_->ctx : nullptr;
  cfg.host = host;
  cfg.target = target;
  cfg.jobs = &jobs_;
  cfg.idleTimeoutMs = opts_.idleTimeoutMs;
  cfg.handshakeTimeoutMs = opts_.handshakeTimeoutMs;
  cfg.throttle = &quietLines_;
  entry->session = std::make_unique<Session>(loop_, std::move(client), std::move(firstBytes), std::move(cfg),
                                             std::move(hooks), [this](Session* s) { onSessionClosed(s); });
  Session* s = entry->session.get();
  sessions_.emplace(s, std::move(entry));
  if (s->start() != Error::Ok) {
    sessions_.erase(s);
    return nullptr;
  }
  // start() may already have closed it; the close report comes from a timer.
  return s;
}

void Engine::onSessionClosed(Session* session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  std::function<void()> finished = std::move(it->second->onFinished);
  sessions_.erase(it);
  if (finished) finished();
}

void Engine::stopAllSessions() {
  auto table = std::move(sessions_);
  sessions_.clear();
  std::vector<std::function<void()>> finished;
  for (auto& [s, e] : table) finished.push_back(std::move(e->onFinished));
  table.clear();
  for (auto& f : finished) {
    if (f) f();
  }
}

void Engine::onClientRejectedCert(const std::string& host, int32_t alert) {
  if (alert != 42 && alert != 46 && alert != 48) return;
  if (opts_.autoSkipPinned) {
    logWarn(
        "[mitm] client does not trust the MITM certificate for {} (certificate pinning, or the CA is not installed); "
        "not decrypting it for the next hour",
        host);
    skipHost(host, "client rejected certificate (alert " + std::to_string(alert) + ")", kSkipMs);
  } else {
    logWarn("[mitm] client rejected the MITM certificate for {} (alert {}); auto-skip is off", host, alert);
  }
}

void Engine::skipHost(std::string_view hostView, std::string reason, uint64_t durationMs) {
  std::string host = toLowerAscii(hostView);
  auto it = skipped_.find(host);
  if (it != skipped_.end()) {
    skipOrder_.erase(it->second.pos);
    skipped_.erase(it);
  }
  while (skipped_.size() >= kMaxSkipped && !skipOrder_.empty()) {
    skipped_.erase(skipOrder_.back());
    skipOrder_.pop_back();
  }
  skipOrder_.push_front(host);
  skipped_[host] = SkipRow{std::move(reason), monotonicMs() + durationMs, skipOrder_.begin()};
}

bool Engine::isSkipped(std::string_view hostView) {
  std::string host = toLowerAscii(hostView);
  auto it = skipped_.find(host);
  if (it == skipped_.end()) return false;
  if (monotonicMs() < it->second.expiresAtMs) return true;
  skipOrder_.erase(it->second.pos);
  skipped_.erase(it);
  return false;
}

std::vector<Engine::SkippedHost> Engine::skippedHosts(size_t limit) const {
  std::vector<SkippedHost> out;
  uint64_t now = monotonicMs();
  for (const std::string& host : skipOrder_) {
    if (out.size() >= limit) break;
    const SkipRow& row = skipped_.at(host);
    if (now >= row.expiresAtMs) continue;
    out.push_back({host, row.reason, static_cast<int64_t>(row.expiresAtMs - now)});
  }
  return out;
}

void Engine::clearSkipped() {
  skipped_.clear();
  skipOrder_.clear();
}

}  // namespace quor::mitm
