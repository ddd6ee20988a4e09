#include "tunnel/fenk/fenk_entry.h"

#include <algorithm>
#include <cstdlib>

#include "core/encoding.h"
#include "core/log.h"
#include "core/port_ranges.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/udp_dialer.h"
#include "tunnel/fenk/fenk_datagram.h"
#include "tunnel/fenk/fenk_outbound.h"
#include "tunnel/fenk/fenk_tls_datagram.h"
#include "tunnel/fenk/fenk_token_outbound.h"

namespace quor {

namespace {

// The checked stream-carrier settings of a fenk entry; false (with the
// warning written) when the entry is to be skipped.
bool readFenkSettings(const OutboundCfg& e, FenkOutbound::Config& cfg) {
  const std::string& name = e.name;
  std::vector<uint8_t> psk;
  if (!base64Decode(entryParam(e, "psk"), psk) || psk.size() != cfg.psk.size()) {
    logWarn("fenk '{}': psk must be base64 of 32 bytes, skipped", name);
    return false;
  }
  std::copy(psk.begin(), psk.end(), cfg.psk.begin());
  cfg.user = entryParam(e, "user");
  cfg.fastOpen = paramNotFalse(e, "fast-open");
  const std::string hopping = entryParam(e, "port-hopping");
  if (!hopping.empty()) {
    PortRanges ranges;
    if (!parsePortRanges(hopping, ranges)) {
      logWarn("fenk '{}' port-hopping = '{}' could not be parsed (e.g. 20000-30000 or 443;8443), skipped", name,
              hopping);
      return false;
    }
    for (const auto& [lo, hi] : ranges.ranges)
      for (uint32_t p = lo; p <= hi; ++p) cfg.hopPorts.push_back(uint16_t(p));
  }
  return true;
}

// The UDP carrier's settings; udp-payload is clamped with a warning.
FenkPacketDialer::Config readUdpSettings(EntryBuild& b, const FenkOutbound::Config& cfg) {
  FenkPacketDialer::Config u;
  u.psk = cfg.psk;
  u.user = cfg.user;
  u.hopPorts = cfg.hopPorts;
  const std::string payload = entryParam(b.entry, "udp-payload");
  if (!payload.empty()) {
    const long long read = std::strtoll(payload.c_str(), nullptr, 10);
    const long long clamped = std::clamp<long long>(read, 1232, 1452);
    if (clamped != read) logWarn("fenk '{}': udp-payload {} clamped to {}", b.entry.name, payload, clamped);
    u.udpPayload = uint16_t(clamped);
  }
  if (b.hasUnderlying) {
    u.underlying = buildPacketDialerChain(b.ctx, b.entry, b.slot);
    u.viaChain = u.underlying != nullptr;
  } else if (const std::string iface = entryParam(b.entry, "interface"); !iface.empty()) {
    u.underlying = std::make_shared<UdpDialer>(iface, paramNotFalse(b.entry, "interface-fallback"));
  }
  return u;
}

}  // namespace

bool buildFenkEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  FenkOutbound::Config cfg;
  if (!readFenkSettings(b.entry, cfg)) return false;
  const bool udp = paramIsTrue(b.entry, "udp");
  const std::string carrier = entryParam(b.entry, "carrier", "tcp");
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (carrier == "tls") {
    const std::string inner = entryParam(b.entry, "tls-inner", "token");
    if (inner != "noise" && inner != "token") {
      logWarn("fenk '{}': unknown tls-inner '{}' (token / noise), skipped", name, inner);
      return false;
    }
    if (udp && inner == "noise") logWarn("fenk '{}': udp is not supported with tls-inner=noise, ignored", name);
    const std::string alpn = inner == "token" ? "h2" : entryParam(b.entry, "alpn", "http/1.1");
    // No sni warning and no ECH: the carrier reads neither ech-config nor ech.
    const TlsVariant variant{"fenk", alpn, false, false, [](EntryBuild&, TlsDialer::Config&) { return true; }, false};
    dialer = stackTlsLayer(b, dialer, variant);
    if (!dialer) return false;
    if (inner == "token") {
      FenkTokenOutbound::Config tc;
      tc.psk = cfg.psk;
      tc.user = cfg.user;
      tc.waitAck = paramIsTrue(b.entry, "wait-ack");
      tc.hopPorts = cfg.hopPorts;
      auto ob = std::make_shared<FenkTokenOutbound>(*b.ctx.loop, dialer, makeEndpoint(b.entry.server, b.entry.port),
                                                    std::move(tc), name);
      if (udp) {
        b.slot.packetDialer = std::make_unique<FenkTlsPacketDialer>(ob.get());
        ob->setPacketDialer(b.slot.packetDialer.get());
      }
      b.slot.outbound = std::move(ob);
      return true;
    }
    cfg.label = std::string(fenk::label::kTlsNoiseCarrier);
  } else if (carrier != "tcp") {
    logWarn("fenk '{}': unknown carrier '{}' (tcp / tls), skipped", name, carrier);
    return false;
  }
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<FenkOutbound>(*b.ctx.loop, dialer, server, cfg, name);
  if (udp && carrier == "tcp") {
    Resolver* resolver = b.ctx.serverResolver ? b.ctx.serverResolver : b.ctx.mainResolver;
    b.slot.packetDialer =
        std::make_unique<FenkPacketDialer>(*b.ctx.loop, resolver, server, readUdpSettings(b, cfg), name);
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
