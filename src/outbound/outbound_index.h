// The name index every component finds a policy through: built-ins, proxies
// and groups by exact name. Not owning.
#pragma once

#include <string>
#include <unordered_map>

#include "outbound/outbound.h"

namespace quor {

using OutboundIndex = std::unordered_map<std::string, Outbound*>;

}  // namespace quor
