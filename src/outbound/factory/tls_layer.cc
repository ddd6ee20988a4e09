#include "outbound/factory/tls_layer.h"

#include "core/ip_addr.h"
#include "core/log.h"
#include "outbound/factory/tls_options.h"

namespace quor {

Dialer* stackTlsLayer(EntryBuild& b, Dialer* below, const TlsVariant& v) {
  const std::string& name = b.entry.name;
  TlsLayerSpec layer;
  layer.protocol = std::string(v.word);
  layer.forcedAlpn = v.alpn;
  layer.skipCertVerify = v.readSkipCertVerify;
  layer.readEch = v.readEch;
  // A host-name server stands in for a missing sni before the warning.
  layer.warnNoSni = !v.serverNameAsSni && !v.adjust;
  TlsDialer::Config config;
  if (!readTlsOptions(b.entry, layer, config)) return nullptr;
  if (v.adjust && !v.adjust(b, config)) return nullptr;
  config.truncationIsError = v.truncationIsError;
  if (v.serverNameAsSni) {
    uint8_t addr[16];
    bool v6 = false;
    if (config.sni.empty() && !parseIp(b.entry.server, addr, v6)) config.sni = b.entry.server;
    if (config.sni.empty() && !config.insecure)
      logWarn("{} '{}' has no sni; TLS certificate hostname verification may fail", v.word, name);
  }
  auto tls = std::make_unique<TlsDialer>(*b.ctx.loop, *below, std::move(config));
  if (!tls->hasContext()) {
    logWarn("{} '{}' TLS context creation failed, skipped", v.word, name);
    return nullptr;
  }
  tls->setName(name);
  TlsDialer& kept = *tls;
  b.slot.tlsDialer = std::move(tls);
  return traceTlsDialer(b, kept);
}

Dialer* traceTlsDialer(EntryBuild& b, TlsDialer& tls) {
  if (!b.ctx.trace || !b.ctx.trace->wrap) return &tls;
  auto traced = b.ctx.trace->wrap(tls, 2, tlsTraceLabel(tls.config()), nullptr);
  if (!traced) return &tls;
  b.slot.traceDialers.push_back(std::move(traced));
  return b.slot.traceDialers.back().get();
}

}  // namespace quor
