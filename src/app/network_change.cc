#include "app/network_change.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/resolver.h"
#include "dns/dns_resolver.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/outbound_table.h"

namespace quor::app {

NetworkChangeHandler::~NetworkChangeHandler() {
  if (timer_ && ctx_.loop) ctx_.loop->cancelTimer(timer_);
}

void NetworkChangeHandler::operator()() {
  if (ctx_.resolver) ctx_.resolver->onNetworkChange();
  if (ctx_.outbounds)
    for (DnsResolver* r : proxyOwnResolvers(*ctx_.outbounds)) r->onNetworkChange();
  if ((ctx_.asleep && *ctx_.asleep) || !ctx_.loop) return;
  // One re-test for a burst of changes.
  if (timer_) ctx_.loop->cancelTimer(timer_);
  timer_ = ctx_.loop->addTimer(kRetestDelayMs, [this] {
    timer_ = 0;
    if (ctx_.asleep && *ctx_.asleep) return;
    retestAutoGroups();
  });
}

size_t NetworkChangeHandler::retestAutoGroups() {
  size_t n = 0;
  if (!ctx_.outbounds) return 0;
  for (SelectorOutbound* g : ctx_.outbounds->selectors) {
    if (!g || g->retired() || g->mode() == SelectorMode::Select) continue;
    g->testNow(nullptr, {}, 0, nullptr);
    ++n;
  }
  if (n > 0) logInfo("[network] re-testing {} auto group(s) after network change", n);
  return n;
}

std::vector<DnsResolver*> proxyOwnResolvers(const OutboundTable& table) {
  std::vector<DnsResolver*> out;
  for (const auto& slot : table.proxySlots)
    if (slot.resolver) out.push_back(slot.resolver.get());
  return out;
}

}  // namespace quor::app
