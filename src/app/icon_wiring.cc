#include "app/icon_wiring.h"

#include "config/config.h"
#include "core/data_dir.h"

namespace quor::app {

Dialer* iconTlsDialer(IconDialerHolder& holder, EventLoop& loop, RoutedDialer::Route route, PolicyLookup lookup) {
  if (!holder.made) {
    holder.made = true;
    holder.routed = std::make_unique<RoutedDialer>(std::move(lookup), std::move(route));
    TlsDialer::Config config;
    config.alpn = "http/1.1";
    holder.tls = std::make_unique<TlsDialer>(loop, *holder.routed, std::move(config));
  }
  return holder.tls && holder.tls->hasContext() ? holder.tls.get() : nullptr;
}

std::string siteIconFolder() { return dataDir("state") + "/site-icons"; }

std::string probeCdn(diag::CdnProber& prober, const Config& config, const std::string& name,
                     const std::vector<std::string>& ips, uint32_t timeoutMs,
                     control::ControlFacade::CdnProbeDone done) {
  for (const OutboundCfg& entry : config.proxies)
    if (entry.name == name) return prober.probe(entry, ips, timeoutMs, std::move(done));
  return "没有这个节点";
}

}  // namespace quor::app
