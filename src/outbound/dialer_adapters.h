// Dialers that reach a server through a policy instead of a socket: through
// one given outbound, through whatever outbound the rules pick per target,
// through a policy named by configuration and looked up at every dial
// (underlying-proxy, DNS via=), or through a function supplied later. None
// owns the outbound it uses; every failure completes before dial returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/dialer.h"
#include "outbound/outbound.h"

namespace quor {

// A policy by exact name, or null.
using PolicyLookup = std::function<Outbound*(std::string_view)>;

class OutboundDialer final : public Dialer {
 public:
  explicit OutboundDialer(Outbound* outbound) : outbound_(outbound) {}
  void dial(const Endpoint& target, Completion done) override { outbound_->dial(target, std::move(done)); }

 private:
  Outbound* outbound_;
};

class RoutedDialer final : public Dialer {
 public:
  using Route = std::function<std::string(const Endpoint&)>;
  RoutedDialer(PolicyLookup lookup, Route route) : lookup_(std::move(lookup)), route_(std::move(route)) {}
  // Route for an unknown policy, an empty one (the router needs more) and REJECT.
  void dial(const Endpoint& target, Completion done) override;

 private:
  PolicyLookup lookup_;
  Route route_;
};

class ChainDialer final : public Dialer {
 public:
  ChainDialer(PolicyLookup lookup, std::string chain, std::string owner)
      : lookup_(std::move(lookup)), chain_(std::move(chain)), owner_(std::move(owner)) {}
  void dial(const Endpoint& target, Completion done) override;
  const std::string& chain() const { return chain_; }

 private:
  PolicyLookup lookup_;
  std::string chain_;
  std::string owner_;
};

class ChainPacketDialer final : public PacketDialer {
 public:
  ChainPacketDialer(PolicyLookup lookup, std::string chain, std::string owner)
      : lookup_(std::move(lookup)), chain_(std::move(chain)), owner_(std::move(owner)) {}
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override;

 private:
  PolicyLookup lookup_;
  std::string chain_;
  std::string owner_;
};

class DeferredDialer final : public Dialer {
 public:
  using DialFn = std::function<void(const Endpoint&, Completion)>;
  void dial(const Endpoint& target, Completion done) override;
  DialFn dialFn;  // Config until set
};

}  // namespace quor
