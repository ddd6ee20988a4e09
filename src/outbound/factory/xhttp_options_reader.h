// The xhttp transport of a VLESS [Proxy] entry ("network" = "xhttp"): its
// keys read into XhttpOptions once, checked against the HTTP version the
// entry uses, the optional separate download leg ("download-" keys), the
// HTTP/3 connector for an "h3" leg, and the entry's XhttpDialer.
#pragma once

#include <string>

#include "outbound/factory/entry_builders.h"
#include "transport/xhttp/xhttp_options.h"

namespace quor {

// The pair keys, the gRPC-header switch, the keep-alive, the extra headers
// and the user agent, read as prefix + key; false with the reason in `error`.
bool applyXhttpOptions(const OutboundCfg& entry, const std::string& prefix, XhttpOptions& options,
                       std::string& error);

// The "download-" keys: `leg.enabled` false means one leg for both
// directions; a non-empty `error` means the entry must be skipped.
void buildDownloadLeg(EntryBuild& b, const XhttpOptions& mainOptions, XhttpDownloadLeg& leg, std::string& error);

// The entry's XhttpDialer over `inner` (its TLS dialer, or the base dialer
// without TLS), kept in the slot; null when the entry is skipped (reported).
Dialer* buildXhttpDialer(EntryBuild& b, Dialer& inner, bool reality, bool tls, bool http1, bool h3);

}  // namespace quor
