// The [Proxy] side of start-up: the outbound factory over the shared dialers
// and resolvers, one slot per entry that builds, every policy registered by
// name (built-ins first) in the name index and the dispatcher, and the via=
// dialers of [DNS Server] groups, which look their policy up at every dial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "outbound/dialer_adapters.h"
#include "outbound/factory/outbound_factory.h"
#include "outbound/factory/proxy_slot.h"

namespace quor {
class Dispatcher;
}

namespace quor::app {

struct DnsSetup;
struct DnsServerGroup;

// The name index every component finds a policy through.
using OutboundIndex = std::unordered_map<std::string, Outbound*>;
PolicyLookup makePolicyLookup(const OutboundIndex& index);

// The proxy slots of the running configuration, in [Proxy] order.
struct ProxyTable {
  std::vector<ProxySlot> slots;
  std::vector<Outbound*> outbounds() const;
};

// Builds every [Proxy] entry into table (skipped ones have said why), then
// registers the built-ins and the proxies in index and dispatcher.
void buildProxyTable(const OutboundFactory& factory, const Config& config, ProxyTable& table,
                     const std::vector<std::shared_ptr<Outbound>>& builtins, OutboundIndex& index,
                     Dispatcher& dispatcher);

// One ChainDialer per [DNS Server] group with a via= policy; its "tcp://"
// upstreams connect through it.
struct DnsViaDialers {
  std::vector<std::unique_ptr<ChainDialer>> dialers;
};
// The function buildDns asks for each group's via policy.
std::function<Dialer*(const DnsServerGroup&)> makeDnsViaFunction(const PolicyLookup& lookup, DnsViaDialers& owned);
// After the outbounds exist: warns for each via= policy not in the index.
void checkDnsVia(const DnsSetup& dns, const OutboundIndex& index);

}  // namespace quor::app
