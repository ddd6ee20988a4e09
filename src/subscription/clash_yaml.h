// The proxy list of a Clash YAML document: each item under the top-level
// "proxies:" key flattened to a key map and converted to an entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "subscription/import_report.h"
#include "subscription/import_rules.h"

namespace quor::subscription {

// Stops before an item past `maxEntries` accepted ones (report.truncated).
std::vector<OutboundCfg> parseClashYamlProxies(std::string_view body, ImportReport& report,
                                               size_t maxEntries = kMaxSubscriptionEntries);

// One flat item map to an entry; false with the reason (possibly empty) when
// the item is refused. An item whose security setting (a certificate pin, a
// CA) no reader takes is refused: built without it, its server would be
// checked less than it asks, or not at all. `unread` (when given) gets the
// other keys of an accepted item that nothing read, sorted.
bool convertClashProxy(const ParamMap& item, OutboundCfg& out, std::string& reason,
                       std::vector<std::string>* unread = nullptr);

}  // namespace quor::subscription
