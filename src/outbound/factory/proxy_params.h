// Reading the parameters of a [Proxy] entry: exact, case-sensitive keys with
// a default, the two boolean forms, ip-version and the server endpoint.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/endpoint.h"
#include "core/port_ranges.h"
#include "core/tcp_dialer.h"

namespace quor {

std::string entryParam(const OutboundCfg& entry, std::string_view key, std::string_view def = {});
// Default off: only the exact text "true" switches it on.
bool paramIsTrue(const OutboundCfg& entry, std::string_view key);
// Default on: only the exact text "false" switches it off.
bool paramNotFalse(const OutboundCfg& entry, std::string_view key);

// Empty or one of "dual", "v4-only", "v6-only", "prefer-v4", "prefer-v6".
bool parseIpVersion(std::string_view text, IpVersion& out);

// port-hopping-interval in ms: whole seconds (empty or not a number: 30),
// at least 5000.
uint32_t hopIntervalMs(const OutboundCfg& entry);

// port-hopping and its interval into `ports` and `intervalMs`, logging the
// plan under `kind` (the protocol's word); false, logged, when the list does
// not parse. Nothing is set when the entry has no list.
bool readPortHopping(const OutboundCfg& entry, std::string_view kind, const std::string& name, uint16_t port,
                     PortRanges& ports, uint32_t& intervalMs);

// The address form for an IP literal, the host-name form otherwise.
Endpoint makeEndpoint(const std::string& server, uint16_t port);

}  // namespace quor
