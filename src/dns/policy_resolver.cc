#include "dns/policy_resolver.h"

#include "core/ip_addr.h"
#include "core/log.h"

namespace quor {

PolicyResolver::~PolicyResolver() {
  if (holdTimer_ && loop_) loop_->cancelTimer(holdTimer_);
}

void PolicyResolver::resolveNow(std::string_view name, uint16_t port, Completion done, bool allowHold) {
  if (bootstrap_ && !bootstrapNames_.empty()) {
    std::string lower(name);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (bootstrapNames_.count(lower)) return bootstrap_->resolve(name, port, std::move(done));
  }
  if (!rules_ || rules_->isEmpty()) return default_->resolve(name, port, std::move(done));
  uint8_t addr[16];
  bool v6 = false;
  if (parseIp(name, addr, v6)) return default_->resolve(name, port, std::move(done));
  DnsTarget t = rules_->pickServer(name);
  if (t.pending && allowHold && !released_ && loop_) {
    held_.push_back({std::string(name), port, std::move(done)});
    if (holdTimer_ == 0) holdTimer_ = loop_->addTimer(kHoldMs, [this] { onHoldTimeout(); });
    return;
  }
  if (t.kind == 1) {
    Resolver* r = (t.index < groups_.size() && groups_[t.index]) ? groups_[t.index] : default_;
    return r->resolve(name, port, std::move(done));
  }
  if (t.kind == 2) {
    Endpoint e;
    e.host = std::string(name);
    e.ip = t.address;
    e.port = port;
    e.ipv6 = t.ipv6;
    return done(std::vector<Endpoint>{std::move(e)});
  }
  default_->resolve(name, port, std::move(done));
}

void PolicyResolver::onHoldTimeout() {
  holdTimer_ = 0;
  logWarn("[dns] rule sets still not ready after {}ms; resolving held queries with the rules loaded so far", kHoldMs);
  releaseHeld();
}

void PolicyResolver::releaseHeld() {
  released_ = true;
  if (holdTimer_ && loop_) loop_->cancelTimer(holdTimer_);
  holdTimer_ = 0;
  std::vector<HeldQuery> held = std::move(held_);
  held_.clear();
  if (!held.empty()) logInfo("[dns] {} quer(ies) held for rule sets still downloading, resolving now", held.size());
  for (auto& h : held) resolveNow(h.name, h.port, std::move(h.done), false);
}

void PolicyResolver::onNetworkChange() {
  default_->onNetworkChange();
  if (bootstrap_) bootstrap_->onNetworkChange();
  for (auto* g : groups_)
    if (g) g->onNetworkChange();
}

void PolicyResolver::setNoSystemFallback(bool on) {
  default_->setNoSystemFallback(on);
  for (auto* g : groups_)
    if (g) g->setNoSystemFallback(on);
}

size_t PolicyResolver::clearCache() {
  size_t n = default_->clearCache();
  if (bootstrap_ && bootstrap_ != default_) n += bootstrap_->clearCache();
  for (auto* g : groups_)
    if (g && g != default_) n += g->clearCache();
  return n;
}

void PolicyResolver::prewarm() {
  default_->prewarm();
  if (bootstrap_ && bootstrap_ != default_) bootstrap_->prewarm();
  for (auto* g : groups_)
    if (g && g != default_) g->prewarm();
}

}  // namespace quor
