#include "rules/hot_router.h"

#include "core/event_loop.h"
#include "core/log.h"

namespace quor {

std::string_view routeModeName(RouteMode mode) {
  switch (mode) {
    case RouteMode::Rule: return "rule";
    case RouteMode::Global: return "global";
    case RouteMode::Direct: return "direct";
  }
  return "rule";
}

HotRouter::HotRouter(std::shared_ptr<RuleRouter> router) : current_(std::move(router)) {
  if (!current_) current_ = std::make_shared<RuleRouter>();
}

std::string_view HotRouter::match(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                  const ProcessCtx& ctx) const {
  return matchWithFlags(target, inbound, info, nullptr, ctx);
}

std::string_view HotRouter::matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                           LookupFlags* flags, const ProcessCtx& ctx) const {
  if (mode_ == RouteMode::Rule) {
    return flags ? current_->matchWithFlags(target, inbound, info, flags, ctx)
                 : current_->match(target, inbound, info, ctx);
  }
  if (flags) *flags = {};
  std::string_view policy = mode_ == RouteMode::Global ? "GLOBAL" : "DIRECT";
  if (info) *info = {policy, {}};
  return policy;
}

void HotRouter::setMode(RouteMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  std::string_view suffix = mode == RouteMode::Rule     ? " (routing by [Rule])"
                            : mode == RouteMode::Global ? " (all traffic through GLOBAL group, [Rule] bypassed)"
                                                        : " (all traffic direct, [Rule] bypassed)";
  logInfo("route mode switched to {}{}", routeModeName(mode), suffix);
}

void HotRouter::swap(std::shared_ptr<RuleRouter> next, EventLoop& loop) {
  if (!next) return;
  size_t count = next->ruleCount();
  std::shared_ptr<RuleRouter> old = std::move(current_);
  current_ = std::move(next);
  loop.post([old = std::move(old)]() mutable { old.reset(); });
  logInfo("[reload] routing table swapped: {} rules active", count);
}

}  // namespace quor
