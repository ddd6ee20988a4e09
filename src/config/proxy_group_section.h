// One [Proxy Group] line to one ProxyGroupCfg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

void parseProxyGroupLine(std::string_view name, std::string_view value, Config& config);
// "condition = policy" entries of a "subnet"/"ssid" group; items[0] is the type.
void parseConditionEntries(const std::vector<std::string>& items, ProxyGroupCfg& group);
// Refresh interval of the group in seconds; 0 = none.
uint32_t updateIntervalOf(const ProxyGroupCfg& group);
// The keys of every group type that are read before its group is built: the
// member sources of the group expansion, the subscription's refresh, fetch
// and credentials, and the hidden flag. The group builder reads the rest.
bool isGroupSourceKey(std::string_view key);

}  // namespace quor
