#include "quicproxy/masque/masque_entry.h"

#include <algorithm>

#include "config/profile_syntax.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/url_util.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/factory/tls_options.h"
#include "quicproxy/masque/masque_ip_outbound.h"
#include "quicproxy/masque/masque_outbound.h"

namespace quor {

namespace {

// Two public resolvers, reached through the tunnel.
constexpr const char* kDefaultTunnelDns = "1.1.1.1, 8.8.8.8";

std::vector<Endpoint> masqueTunnelDns(const std::string& name, const std::string& value) {
  std::vector<Endpoint> out;
  if (value == "local" || value == "system") return out;
  for (const std::string& raw : splitList(value)) {
    const std::string item = trimSpace(raw);
    if (item.empty()) continue;
    std::string host = item;
    uint32_t port = 53;
    bool good = true;
    if (size_t colon = item.find(':'); colon != std::string::npos) {
      host = item.substr(0, colon);
      const std::string digits = item.substr(colon + 1);
      good = !digits.empty() && digits.size() <= 5 &&
             digits.find_first_not_of("0123456789") == std::string::npos;
      port = good ? static_cast<uint32_t>(std::stoul(digits)) : 0;
    }
    uint8_t addr[16];
    bool v6 = false;
    if (good && port > 0 && port <= 65535 && parseIp(host, addr, v6) && !v6) {
      out.push_back(Endpoint::fromIp(host, static_cast<uint16_t>(port), false));
    } else {
      logWarn("masque '{}' dns entry '{}' is not an IPv4 address (tunnel is v4-only), ignored", name, item);
    }
  }
  if (out.empty())
    logWarn("masque '{}' dns has no usable address; falling back to local resolver (foreign domains may be polluted)",
            name);
  return out;
}

bool buildMasqueH2(EntryBuild& b, MasqueIpConfig ipConfig, std::vector<Endpoint> dnsServers, bool udp,
                   const std::string& username, const std::string& password, const std::string& authHeader,
                   std::vector<uint8_t> pinSha256) {
  const OutboundCfg& e = b.entry;
  const std::string& name = e.name;
  if (!entryParam(e, "port-hopping").empty())
    logWarn("masque '{}' port-hopping has no meaning for transport = h2 (TCP), ignored", name);
  TlsLayerSpec layer;
  layer.protocol = "masque";
  layer.forcedAlpn = entryParam(e, "alpn", "h2");
  layer.skipCertVerify = true;
  layer.warnNoSni = false;
  TlsDialer::Config config;
  if (!readTlsOptions(e, layer, config)) return false;
  config.pinSha256 = std::move(pinSha256);
  Dialer* base = acquireBaseDialer(b.ctx, b.config, e, b.slot);
  if (!base) return false;
  auto tls = std::make_unique<TlsDialer>(*b.ctx.loop, *base, std::move(config));
  if (!tls->hasContext()) {
    logWarn("masque '{}' TLS context creation failed, skipped", name);
    return false;
  }
  tls->setName(name);
  TlsDialer& kept = *tls;
  b.slot.tlsDialer = std::move(tls);
  Dialer* top = traceTlsDialer(b, kept);
  if (!username.empty() && !password.empty()) {
    ipConfig.authValue = basicAuthFromCredentials(username, password);
    ipConfig.authHeader = authHeader;
  }
  uint8_t addr[16];
  bool v6 = false;
  const uint16_t port = e.port ? e.port : 443;
  Endpoint server = parseIp(e.server, addr, v6) ? Endpoint::fromIp(e.server, port, v6) : Endpoint{};
  if (server.ip.empty()) {
    server.host = e.server;
    server.port = port;
  }
  auto tunnel = MasqueIpTunnel::create(*b.ctx.loop, *top, server, std::move(ipConfig));
  if (!tunnel->stack()) {
    logWarn("masque '{}' userspace network stack creation failed, skipped", name);
    return false;
  }
  b.slot.outbound = std::make_shared<MasqueIpOutbound>(*b.ctx.loop, std::move(tunnel), b.ctx.mainResolver,
                                                       std::move(dnsServers), name, udp, false, nullptr);
  return true;
}

}  // namespace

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
  // The certificate pin of the other QUIC protocol: with it a self-signed
  // server is checked instead of trusted blindly with insecure.
  std::vector<uint8_t> pinSha256;
  if (!readCertificatePin(e, "masque", pinSha256)) return false;
  MasqueIpConfig ipConfig;
  std::vector<Endpoint> dnsServers;
  if (mode == "ip") {
    dnsServers = masqueTunnelDns(name, entryParam(e, "dns", kDefaultTunnelDns));
    // An sni written empty counts as none: the server is the authority's host.
    std::string host = entryParam(e, "sni");
    if (host.empty()) host = e.server;
    ipConfig.authority = host + ":" + std::to_string(e.port ? e.port : 443);
    ipConfig.path = entryParam(e, "path", ipConfig.path);
    if (ipConfig.path.find('{') != std::string::npos) {
      logWarn("masque '{}' path = {} contains '{{': ip mode path is a literal string with no template expansion "
              "(same as Xray)",
              name, ipConfig.path);
    }
    ipConfig.name = name;
  }
  if (transport == "h2") return buildMasqueH2(b, ipConfig, dnsServers, udp, username, password, authHeader,
                                              std::move(pinSha256));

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
  o.pinSha256 = std::move(pinSha256);
  o.udp = mode == "ip" ? true : udp;
  const std::string path = entryParam(e, "path");
  if (mode == "flow" && !path.empty()) o.pathTemplate = path;
  o.name = name;
  o.underlying = buildPacketDialerChain(b.ctx, e, b.slot);
  if (!readPortHopping(e, "masque", name, o.port, o.hopPorts, o.hopIntervalMs)) return false;
  auto client =
      MasqueClient::create(*b.ctx.loop, b.ctx.serverResolver ? b.ctx.serverResolver : b.ctx.mainResolver, std::move(o));
  if (!client->hasTlsContext()) {
    logWarn("masque '{}' TLS context creation failed, skipped", name);
    return false;
  }
  if (mode == "ip") {
    auto underlying = client->options().underlying;
    auto tunnel = MasqueIpTunnel::create(*b.ctx.loop, std::move(client), std::move(ipConfig));
    if (!tunnel->stack()) {
      logWarn("masque '{}' userspace network stack creation failed, skipped", name);
      return false;
    }
    b.slot.outbound = std::make_shared<MasqueIpOutbound>(*b.ctx.loop, std::move(tunnel), b.ctx.mainResolver,
                                                         std::move(dnsServers), name, udp, true, std::move(underlying));
    return true;
  }
  b.slot.outbound = std::make_shared<MasqueOutbound>(std::move(client), name);
  return true;
}

}  // namespace quor
