#include "proxy/shadowsocks/shadowsocks_entry.h"

#include "core/log.h"
#include "core/shadowsocks_method.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/factory/ws_options.h"
#include "proxy/shadowsocks/ss_outbound.h"
#include "proxy/shadowsocks/ss_packet_dialer.h"

namespace quor {

namespace {

struct SsSettings {
  std::string plugin;
  std::string wrapKey;  // a key asking for simple-obfs or ShadowTLS around the stream
  std::string cipher;
  std::string password;
  bool tls = false;
  bool udp = true;
};

SsSettings readSsSettings(const OutboundCfg& e) {
  SsSettings s;
  s.plugin = entryParam(e, "plugin");
  for (const char* key : {"obfs", "obfs-host", "obfs-uri", "shadow-tls-password", "shadow-tls-sni", "shadow-tls-version"})
    if (!entryParam(e, key).empty() && s.wrapKey.empty()) s.wrapKey = key;
  s.cipher = entryParam(e, "cipher");
  if (s.cipher.empty()) s.cipher = entryParam(e, "method");
  s.password = entryParam(e, "password");
  s.tls = paramIsTrue(e, "tls");
  s.udp = paramNotFalse(e, "udp");
  return s;
}

}  // namespace

bool buildShadowsocksEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  SsSettings s = readSsSettings(b.entry);
  if (!s.plugin.empty()) {
    logWarn("ss '{}' uses plugin = {}, SS plugins are not yet implemented, node skipped (for CDN fronting consider "
            "network = ws + tls = true)",
            name, s.plugin);
    return false;
  }
  if (!s.wrapKey.empty()) {
    // Built without the wrapping it asks for, its traffic would leave as
    // plain Shadowsocks, a form the profile did not ask for.
    logWarn("ss '{}' sets {} (simple-obfs / ShadowTLS), which is not implemented; node skipped rather than sent as "
            "plain Shadowsocks",
            name, s.wrapKey);
    return false;
  }
  SsMethod method;
  std::string err;
  if (!lookupSsMethod(s.cipher, method, err)) {
    logWarn("ss '{}' cipher is not usable: {}", name, err);
    return false;
  }
  std::vector<uint8_t> key;
  if (!method.deriveKey(s.password, key, err)) {
    logWarn("ss '{}' password is not usable: {}", name, err);
    return false;
  }
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (s.tls) {
    dialer = stackTlsLayer(b, dialer, {"ss", entryParam(b.entry, "alpn"), false, false});
    if (!dialer) return false;
  }
  dialer = buildWsDialer(*b.ctx.loop, b.entry, b.slot.wsDialer, *dialer);
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<SsOutbound>(dialer, server, method, key, name);
  if (s.udp) {
    // UDP never takes the TLS or WebSocket layers: it goes to the server
    // itself, or through the underlying proxy's packet path.
    b.slot.packetDialer = std::make_unique<SsPacketDialer>(*b.ctx.loop, b.ctx.serverResolver, server, method, key,
                                                           buildPacketDialerChain(b.ctx, b.entry, b.slot));
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
