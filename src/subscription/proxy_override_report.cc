#include "subscription/proxy_override_report.h"

#include "core/log.h"
#include "core/printable_text.h"

namespace quor {

void logProxyOverrideReport(const OverrideReport& report, std::string_view prefix) {
  for (const auto& text : report.applied) logInfo("{}[Proxy Override] {}", prefix, text);
  for (const auto& name : report.unmatched)
    logWarn("{}[Proxy Override] node '{}' not found, this override had no effect", prefix, shownValue(name));
}

}  // namespace quor
