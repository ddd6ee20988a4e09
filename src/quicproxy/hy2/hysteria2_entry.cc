#include "quicproxy/hy2/hysteria2_entry.h"

#include "core/config_diagnostics.h"
#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_options.h"
#include "quicproxy/hy2/hy2_outbound.h"
#include "quicproxy/hy2/hy2_params.h"

namespace quor {

namespace {

constexpr size_t kMinObfsPassword = 4;

// download-bandwidth (or down) and upload-bandwidth (or up); a bad value is
// reported under the long key and stays 0.
uint64_t readBandwidth(const OutboundCfg& e, const std::string& longKey, const char* shortKey) {
  std::string v = entryParam(e, longKey);
  if (v.empty()) v = entryParam(e, shortKey);
  if (v.empty()) return 0;
  uint64_t bytes = 0;
  if (!parseBandwidth(v, bytes)) {
    logWarn("hysteria2 '{}' {} = '{}' could not be parsed (e.g. 100 or \"100 Mbps\"), treated as not configured",
            e.name, longKey, v);
    return 0;
  }
  return bytes;
}

}  // namespace

bool buildHysteria2Entry(EntryBuild& b) {
  const OutboundCfg& e = b.entry;
  const std::string& name = e.name;
  if (!b.hasUnderlying && !entryParam(e, "interface").empty()) {
    logWarn("hysteria2 '{}' interface has no effect yet (QUIC uses the default egress)", name);
  }
  Hy2Config cfg;
  cfg.server = e.server;
  if (e.port) cfg.port = e.port;
  cfg.sni = entryParam(e, "sni");
  cfg.alpn = entryParam(e, "alpn", "h3");
  cfg.insecure = paramIsTrue(e, "insecure") || paramIsTrue(e, "skip-cert-verify");
  cfg.password = entryParam(e, "password");
  if (cfg.password.empty()) {
    logWarn("hysteria2 '{}' has no password, skipped", name);
    return false;
  }
  std::string echError;
  if (!parseEchConfig(e, cfg.echConfig, echError, "")) {
    logWarn("hysteria2 '{}' {}, skipped (will not fall back to plaintext SNI)", name, echError);
    return false;
  }
  if (!readCertificatePin(e, "hysteria2", cfg.pinSha256)) return false;
  cfg.downBytesPerSec = readBandwidth(e, "download-bandwidth", "down");
  cfg.upBytesPerSec = readBandwidth(e, "upload-bandwidth", "up");
  if (cfg.upBytesPerSec > 0) {
    logInfo("hysteria2 '{}' has upload bandwidth configured but the Brutal sender is not yet implemented: upload "
            "uses BBR (download bandwidth is still reported to the server)",
            name);
  }
  const std::string obfs = entryParam(e, "obfs");
  if (obfs == "salamander") {
    cfg.obfsPassword = entryParam(e, "obfs-password");
    if (cfg.obfsPassword.size() < kMinObfsPassword) {
      logWarn("hysteria2 '{}' obfs-password must be at least {} bytes, skipped", name, kMinObfsPassword);
      return false;
    }
  } else if (!obfs.empty() && obfs != "none") {
    logWarn("hysteria2 '{}' obfs = {} not recognized (only salamander), skipped", name, obfs);
    return false;
  }
  cfg.udp = paramNotFalse(e, "udp");
  cfg.name = name;
  cfg.underlying = buildPacketDialerChain(b.ctx, e, b.slot);
  if (cfg.underlying && !entryParam(e, "port-hopping").empty()) {
    logWarn("hysteria2 '{}' port-hopping is ignored with underlying-proxy; using port {}", name, cfg.port);
  } else if (!readPortHopping(e, "hysteria2", name, cfg.port, cfg.hopPorts, cfg.hopIntervalMs)) {
    return false;
  }
  const std::string ipVersion = entryParam(e, "ip-version");
  if (!ipVersion.empty() && ipVersion != "dual") {
    logWarn("hysteria2 '{}' ip-version has no effect yet (uses the first resolved address)", name);
  }
  auto client = Hy2Client::create(*b.ctx.loop, b.ctx.serverResolver ? b.ctx.serverResolver : b.ctx.mainResolver, cfg);
  if (!client->hasTlsContext()) {
    logWarn("hysteria2 '{}' TLS context creation failed, skipped", name);
    return false;
  }
  b.slot.outbound = std::make_shared<Hy2Outbound>(std::move(client), name);
  return true;
}

}  // namespace quor
