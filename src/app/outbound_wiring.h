// The policy look-up over the outbound table's name index, and the via=
// dialers of [DNS Server] groups, which look their policy up at every dial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "outbound/dialer_adapters.h"
#include "outbound/outbound_index.h"

namespace quor::app {

struct DnsSetup;
struct DnsServerGroup;

PolicyLookup makePolicyLookup(const OutboundIndex& index);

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
