// The router held for the whole run: the current rule list plus the route
// mode, with the rule list replaced on reload without disturbing matches in
// progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "rules/router.h"
#include "rules/rule_router.h"

namespace quor {

class EventLoop;

enum class RouteMode : int32_t { Rule = 0, Global = 1, Direct = 2 };
std::string_view routeModeName(RouteMode mode);

class HotRouter final : public Router {
 public:
  explicit HotRouter(std::shared_ptr<RuleRouter> router);

  std::string_view match(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                         const ProcessCtx& ctx) const override;
  std::string_view matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                  LookupFlags* flags, const ProcessCtx& ctx) const override;

  void setMode(RouteMode mode);
  RouteMode mode() const { return mode_; }
  const std::shared_ptr<RuleRouter>& current() const { return current_; }

  // The old router is released by a posted task, so views it handed out stay
  // valid until the calling callback returns. A null router changes nothing.
  void swap(std::shared_ptr<RuleRouter> next, EventLoop& loop);

 private:
  std::shared_ptr<RuleRouter> current_;
  RouteMode mode_ = RouteMode::Rule;
};

}  // namespace quor
