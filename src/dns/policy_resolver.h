// The Resolver the rest of the system uses: picks per name a DNS server
// group's resolver, a fixed address or the default resolver (DnsRules),
// sends the DoH servers' own names to a bootstrap resolver, and at start-up
// holds queries whose answer depends on a rule set still downloading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/event_loop.h"
#include "core/resolver.h"
#include "dns/dns_rules.h"

namespace quor {

class PolicyResolver : public Resolver {
 public:
  static constexpr uint32_t kHoldMs = 3000;

  PolicyResolver(Resolver* defaultResolver, DnsRules* rules) : default_(defaultResolver), rules_(rules) {}
  ~PolicyResolver() override;

  void setLoop(EventLoop* loop) { loop_ = loop; }
  void setGroupResolvers(std::vector<Resolver*> groups) { groups_ = std::move(groups); }
  void setBootstrap(Resolver* bootstrap, std::unordered_set<std::string> names) {
    bootstrap_ = bootstrap;
    bootstrapNames_ = std::move(names);
  }

  void resolve(std::string_view name, uint16_t port, Completion done) override {
    resolveNow(name, port, std::move(done), true);
  }
  void resolveNow(std::string_view name, uint16_t port, Completion done, bool allowHold);
  void releaseHeld();

  void onNetworkChange() override;
  void setNoSystemFallback(bool on) override;
  size_t clearCache() override;
  void prewarm() override;

  size_t heldCount() const { return held_.size(); }

 private:
  struct HeldQuery {
    std::string name;
    uint16_t port;
    Completion done;
  };
  void onHoldTimeout();

  EventLoop* loop_ = nullptr;
  bool released_ = false;
  uint64_t holdTimer_ = 0;
  std::vector<HeldQuery> held_;
  Resolver* default_;
  DnsRules* rules_;
  std::vector<Resolver*> groups_;
  Resolver* bootstrap_ = nullptr;
  std::unordered_set<std::string> bootstrapNames_;
};

}  // namespace quor
