// Logging what [Proxy Override] changed, and which of its targets named no
// proxy, after the overrides were applied.
#pragma once

#include <string_view>

#include "config/proxy_override.h"

namespace quor {

// Each applied change at info (only when no ConfigDiagnostics is open) and
// each unmatched target at warn, every line beginning with `prefix`
// ("" at start-up, "[reload] " on a reload).
void logProxyOverrideReport(const OverrideReport& report, std::string_view prefix);

}  // namespace quor
