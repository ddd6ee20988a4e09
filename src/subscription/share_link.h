// Proxy share links ("vless://", "ss://", "hysteria2://", ...), one a line,
// turned into entries a [Proxy] line for the same proxy would give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "subscription/import_report.h"
#include "subscription/import_rules.h"

namespace quor::subscription {

// Stops before a link past `maxEntries` accepted ones (report.truncated).
std::vector<OutboundCfg> parseShareLinkLines(std::string_view body, ImportReport& report,
                                             size_t maxEntries = kMaxSubscriptionEntries);

// One trimmed line. False refuses it; `reason` then names why (it may be
// empty when no scheme could be taken). A link whose query asks for a check
// of the server (a pin, a CA, a REALITY key) that no reader takes is refused:
// built without it, its server would be checked less than it asks. `unread`
// (when given) gets the other query keys with a value that nothing read.
bool parseShareLink(std::string_view line, OutboundCfg& out, std::string& reason,
                    std::vector<std::string>* unread = nullptr);

// Keys as written, values percent-decoded; a later key replaces an earlier.
ParamMap parseQueryParams(std::string_view query);
std::string queryValue(const ParamMap& query, const std::string& key);

// The schemes that do not share the common host, port and TLS handling.
bool parseHysteria2Link(std::string_view hostPart, std::string_view userinfo, const ParamMap& query,
                        const std::string& displayName, OutboundCfg& out);
bool parseMieruLink(std::string_view rest, std::string_view query, const std::string& displayName, OutboundCfg& out,
                    std::string& reason);
bool parseMasqueLink(const std::string& host, uint32_t port, std::string_view userinfo, const ParamMap& query,
                     const std::string& displayName, OutboundCfg& out, std::string& reason);

}  // namespace quor::subscription
