#include <algorithm>

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/entry_builders.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_options.h"
#include "quicproxy/hy2/hy2_params.h"
#include "quicproxy/masque/masque_outbound.h"

namespace quor {

bool buildMasqueEntry(EntryBuild& b) {
  const OutboundCfg& e = b.entry;
  const std::string& name = e.name;
  const std::string mode = entryParam(e, "mode", "flow");
  if (mode != "flow" && mode != "ip") {
    logWarn("masque '{}' mode = {} not recognized (flow / ip), skipped", name, mode);
    return false;
  }
  const std::string transport = entryParam(e, "transport", "h3");
  if (transport != "h3" && transport != "h2") {
    logWarn("masque '{}' transport = {} not recognized (h3 / h2), skipped", name, transport);
    return false;
  }
  if (mode == "flow" && transport != "h3") {
    logWarn("masque '{}' flow mode currently only supports h3 (transport = {}), skipped", name, transport);
    return false;
  }
  const std::string dialect = entryParam(e, "dialect", "standard");
  if (dialect != "standard") {
    logWarn("masque '{}' dialect = {} is not supported, skipped", name, dialect);
    return false;
  }
  if (transport == "h3" && !b.hasUnderlying && !entryParam(e, "interface").empty()) {
    logWarn("masque '{}' interface has no effect yet (QUIC uses the default egress)", name);
  }
  std::string username = entryParam(e, "username");
  std::string password = entryParam(e, "password");
  if (username.empty() != password.empty()) {
    logWarn("masque '{}' has only one of username / password; connecting without authentication", name);
  }
  if (username.empty() || password.empty()) {
    username.clear();
    password.clear();
  }
  std::string authHeader = entryParam(e, "auth-header", mode == "ip" ? "authorization" : "proxy-authorization");
  std::transform(authHeader.begin(), authHeader.end(), authHeader.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (authHeader != "authorization" && authHeader != "proxy-authorization") {
    logWarn("masque '{}' auth-header = {} not recognized (authorization / proxy-authorization), skipped", name,
            authHeader);
    return false;
  }
  const bool udp = paramNotFalse(e, "udp");
  const std::string ipVersion = entryParam(e, "ip-version");
  if (!ipVersion.empty() && ipVersion != "dual") {
    logWarn("masque '{}' ip-version has no effect yet (uses the first resolved address)", name);
  }
  if (mode == "ip") {
    logWarn("masque '{}' mode = ip is not available in this build yet, skipped", name);
    return false;
  }

  MasqueOptions o;
  o.server = e.server;
  if (e.port) o.port = e.port;
  o.sni = entryParam(e, "sni");
  o.alpn = entryParam(e, "alpn", "h3");
  o.insecure = paramIsTrue(e, "insecure") || paramIsTrue(e, "skip-cert-verify");
  o.username = std::move(username);
  o.password = std::move(password);
  o.authHeader = authHeader;
  std::string echError;
  if (!parseEchConfig(e, o.echConfigList, echError, "")) {
    logWarn("masque '{}' {}, skipped (will not fall back to plaintext SNI)", name, echError);
    return false;
  }
  // The certificate pin of the other QUIC protocol: with it a self-signed
  // server is checked instead of trusted blindly with insecure.
  std::string pin = entryParam(e, "pin-sha256");
  if (pin.empty()) pin = entryParam(e, "server-cert-fingerprint-sha256");
  if (!pin.empty() && !parseSha256Fingerprint(pin, o.pinSha256)) {
    logWarn("masque '{}' certificate fingerprint '{}' is not a 64-hex-digit SHA-256, skipped", name, pin);
    return false;
  }
  o.udp = udp;
  const std::string path = entryParam(e, "path");
  if (!path.empty()) o.pathTemplate = path;
  o.name = name;
  o.underlying = buildPacketDialerChain(b.ctx, e, b.slot);
  const std::string hopping = entryParam(e, "port-hopping");
  if (!hopping.empty()) {
    if (!parsePortRanges(hopping, o.hopPorts)) {
      logWarn("masque '{}' port-hopping = '{}' could not be parsed (e.g. 20000-30000 or 443;8443), skipped", name,
              hopping);
      return false;
    }
    o.hopIntervalMs = hopIntervalMs(e);
    logInfo("masque '{}' port hopping: {} (every {} s), primary port {} not used", name, hopping,
            o.hopIntervalMs / 1000, o.port);
  }
  auto client =
      MasqueClient::create(*b.ctx.loop, b.ctx.serverResolver ? b.ctx.serverResolver : b.ctx.mainResolver, std::move(o));
  if (!client->hasTlsContext()) {
    logWarn("masque '{}' TLS context creation failed, skipped", name);
    return false;
  }
  b.slot.outbound = std::make_shared<MasqueOutbound>(std::move(client), name);
  return true;
}

}  // namespace quor
