#include "proxy/socks5/socks5_entry.h"

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "proxy/socks5/socks5_outbound.h"
#include "proxy/socks5/socks5_packet_dialer.h"

namespace quor {

namespace {

struct Socks5Settings {
  Credentials credentials;
  bool tls = false;
  bool udp = true;
};

Socks5Settings readSocks5Settings(const OutboundCfg& e) {
  Socks5Settings s;
  s.credentials.username = entryParam(e, "username");
  if (s.credentials.username.empty()) s.credentials.username = entryParam(e, "user");
  s.credentials.password = entryParam(e, "password");
  s.tls = paramIsTrue(e, "tls");
  s.udp = paramNotFalse(e, "udp");
  return s;
}

}  // namespace

bool buildSocks5Entry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  Socks5Settings s = readSocks5Settings(b.entry);
  if (!s.credentials.fitsRfc1929()) {
    logWarn("socks5 '{}' username/password exceeds 255 bytes (RFC 1929 limit), skipped", name);
    return false;
  }
  if (s.credentials.username.empty() != s.credentials.password.empty())
    logWarn("socks5 '{}' has only one of username/password; RFC 1929 requires both, the missing one will be sent as "
            "an empty string",
            name);
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (s.tls) {
    dialer = stackTlsLayer(b, dialer, {"socks5", entryParam(b.entry, "alpn"), false, false});
    if (!dialer) return false;
  } else if (!s.credentials.empty()) {
    logWarn("socks5 '{}' username/password is plaintext on the wire (RFC 1929 has no encryption); for public "
            "upstreams use tls = true or a protocol with built-in encryption",
            name);
  }
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<Socks5Outbound>(*b.ctx.loop, dialer, server, s.credentials, name);
  if (s.udp) {
    b.slot.packetDialer = std::make_unique<Socks5PacketDialer>(*b.ctx.loop, dialer, server, s.credentials,
                                                               buildPacketDialerChain(b.ctx, b.entry, b.slot));
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
