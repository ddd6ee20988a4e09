#include "app/outbound_wiring.h"

#include "app/dns_wiring.h"
#include "core/log.h"

namespace quor::app {

PolicyLookup makePolicyLookup(const OutboundIndex& index) {
  return [&index](std::string_view name) -> Outbound* {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : it->second;
  };
}

std::function<Dialer*(const DnsServerGroup&)> makeDnsViaFunction(const PolicyLookup& lookup, DnsViaDialers& owned) {
  return [lookup, &owned](const DnsServerGroup& g) -> Dialer* {
    owned.dialers.push_back(std::make_unique<ChainDialer>(lookup, g.via, "[DNS Server] " + g.name));
    logInfo("[DNS Server] '{}': DoH / tcp:// queries go via '{}'", g.name, g.via);
    return owned.dialers.back().get();
  };
}

void checkDnsVia(const DnsSetup& dns, const OutboundIndex& index) {
  for (const auto& g : dns.groups)
    if (!g.via.empty() && !index.contains(g.via))
      logWarn("[DNS Server] '{}': via='{}' is not in [Proxy] / [Proxy Group]; its DoH / tcp:// queries will fail",
              g.name, g.via);
}

}  // namespace quor::app
