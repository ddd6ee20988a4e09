#include "proxy/anytls/anytls_entry.h"

#include <charconv>

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "proxy/anytls/anytls_outbound.h"

namespace quor {

bool buildAnyTlsEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  const std::string password = entryParam(b.entry, "password");
  if (password.empty()) {
    logWarn("anytls '{}' is missing password, skipped", name);
    return false;
  }
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  TlsVariant v{"anytls", entryParam(b.entry, "alpn"), false, false};
  v.truncationIsError = true;
  dialer = stackTlsLayer(b, dialer, v);
  if (!dialer) return false;
  auto scheme = anytls::PaddingScheme::parse(entryParam(b.entry, "padding-scheme"));
  uint64_t maxStreams = 0;
  const std::string text = entryParam(b.entry, "max-streams");
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), maxStreams);
    if (ec != std::errc() || maxStreams == 0) {
      logWarn("anytls '{}' max-streams='{}' is invalid, using default", name, text);
      maxStreams = 0;
    }
  }
  auto ob = std::make_shared<AnyTlsOutbound>(*b.ctx.loop, dialer, makeEndpoint(b.entry.server, b.entry.port),
                                             password, std::move(scheme), name, maxStreams);
  b.slot.packetDialer = std::make_unique<AnyTlsPacketDialer>(*b.ctx.loop, ob);
  ob->setPacketDialer(b.slot.packetDialer.get());
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
