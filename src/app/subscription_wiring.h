// The shell's share of subscriptions: the provider list and the refresh of
// one provider behind the control facade, and the periodic check that
// refreshes due subscriptions and rule sets. Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/control_facade_impl.h"
#include "subscription/subscription_fetch.h"

namespace quor {
class Dialer;
class EventLoop;
class HttpClient;
struct Config;
}  // namespace quor

namespace quor::app {

// What the provider handlers work on; outlives every refresh it starts.
struct SubscriptionContext {
  const Config* config = nullptr;
  subscription::SubInfoTable* infos = nullptr;
  // Provider names whose refresh is under way; shared with their completions.
  std::shared_ptr<std::vector<std::string>> inFlight = std::make_shared<std::vector<std::string>>();
  HttpClient* client = nullptr;
  Dialer* plain = nullptr;
  Dialer* tls = nullptr;  // null when its TLS context could not be made
  EventLoop* loop = nullptr;
};

// The "external" parameter of the first group with that name, or empty.
std::string subscriptionSourceOf(const Config& cfg, std::string_view name);

std::vector<control::ControlFacade::ProxyProviderInfo> listSubscriptionProviders(const SubscriptionContext& ctx);

// Re-fetches (or re-reads) one provider's source into its disk cache. True
// when started; done then runs exactly once, later, on the loop.
bool refreshSubscription(SubscriptionContext& ctx, const std::string& name, std::function<void(bool)> done);

void installSubscriptionHandlers(AppControlFacade& facade, SubscriptionContext& ctx);

// The rule-set providers of the current downloader behind the facade.
struct RuleSetContext;
void installRuleSetProviderHandlers(AppControlFacade& facade, RuleSetContext& ctx);

struct DueCheckContext {
  const Config* config = nullptr;
  AppControlFacade* facade = nullptr;
  const bool* asleep = nullptr;
  // URL -> wall-clock ms of the last refresh this check started.
  std::unordered_map<std::string, uint64_t> lastAttempt;
  std::function<uint64_t()> now;  // wall clock ms; empty: the system clock
};

// One pass of the 60 s check; the caller's timer re-arms it.
void checkDueUpdates(DueCheckContext& ctx);

}  // namespace quor::app
