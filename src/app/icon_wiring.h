// The shell's side of site icons and CDN probes: the site-icon service with
// its lazily built TLS dialer (over a routed dialer with the route given),
// and the CDN probe handler over the one CdnProber.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/control_facade.h"
#include "core/event_loop.h"
#include "diag/cdn_prober.h"
#include "diag/icons/icon_service.h"
#include "outbound/dialer_adapters.h"
#include "transport/tls/tls_dialer.h"

namespace quor::app {

struct IconDialerHolder {
  std::unique_ptr<RoutedDialer> routed;
  std::unique_ptr<TlsDialer> tls;
  bool made = false;
};

// Built on the first call and kept; none while its TLS context cannot be made.
Dialer* iconTlsDialer(IconDialerHolder& holder, EventLoop& loop, RoutedDialer::Route route, PolicyLookup lookup);

// The folder of the site-icon cache.
std::string siteIconFolder();

// The [Proxy] entry of exactly that name (profile and imported ones, in
// order) probed through the prober, or "没有这个节点".
std::string probeCdn(diag::CdnProber& prober, const Config& config, const std::string& name,
                     const std::vector<std::string>& ips, uint32_t timeoutMs,
                     control::ControlFacade::CdnProbeDone done);

}  // namespace quor::app
