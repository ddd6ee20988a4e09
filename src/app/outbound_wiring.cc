#include "app/outbound_wiring.h"

#include "app/dns_wiring.h"
#include "core/log.h"
#include "dispatch/dispatcher.h"

namespace quor::app {

PolicyLookup makePolicyLookup(const OutboundIndex& index) {
  return [&index](std::string_view name) -> Outbound* {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : it->second;
  };
}

std::vector<Outbound*> ProxyTable::outbounds() const {
  std::vector<Outbound*> list;
  for (const auto& s : slots) list.push_back(s.outbound.get());
  return list;
}

void buildProxyTable(const OutboundFactory& factory, const Config& config, ProxyTable& table,
                     const std::vector<std::shared_ptr<Outbound>>& builtins, OutboundIndex& index,
                     Dispatcher& dispatcher) {
  for (const OutboundCfg& entry : config.proxies) {
    ProxySlot slot;
    if (factory.build(config, entry, slot)) table.slots.push_back(std::move(slot));
  }
  index.clear();
  dispatcher.clearOutbounds();
  auto add = [&](Outbound* o) {
    index[std::string(o->name())] = o;
    dispatcher.registerOutbound(o);
  };
  for (const auto& b : builtins) add(b.get());
  for (const auto& s : table.slots) add(s.outbound.get());
  logInfo("outbounds ready: {} node(s), {} group(s)", table.slots.size(), 0);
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
