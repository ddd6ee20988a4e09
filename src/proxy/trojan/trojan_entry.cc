#include "proxy/trojan/trojan_entry.h"

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/factory/ws_options.h"
#include "proxy/trojan/trojan_outbound.h"
#include "proxy/trojan/trojan_packet_dialer.h"

namespace quor {

bool buildTrojanEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  const std::string password = entryParam(b.entry, "password");
  if (password.empty()) {
    logWarn("trojan '{}' is missing password, skipped", name);
    return false;
  }
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (!paramNotFalse(b.entry, "tls")) {
    logWarn("trojan '{}' has tls = false: **no transport encryption and Trojan itself provides none** — the SHA-224 "
            "password digest appears in plaintext on the wire, effectively exposing the password. Only suitable for "
            "LAN debugging or when an outer encryption tunnel is already in place",
            name);
  } else {
    // Trojan servers end every connection with close_notify.
    TlsVariant v{"trojan", entryParam(b.entry, "alpn"), false, false};
    v.truncationIsError = true;
    dialer = stackTlsLayer(b, dialer, v);
    if (!dialer) return false;
  }
  dialer = buildWsDialer(*b.ctx.loop, b.entry, b.slot.wsDialer, *dialer);
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<TrojanOutbound>(dialer, server, password, name);
  b.slot.packetDialer = std::make_unique<TrojanPacketDialer>(*b.ctx.loop, dialer, server, ob->token());
  ob->setPacketDialer(b.slot.packetDialer.get());
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
