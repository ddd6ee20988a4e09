#include "proxy/vless/vless_entry.h"

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/factory/tls_options.h"
#include "outbound/factory/ws_options.h"
#include "outbound/factory/xhttp_options_reader.h"
#include "proxy/vless/vless_outbound.h"
#include "proxy/vless/vless_packet_dialer.h"
#include "transport/xhttp/xhttp_dialer.h"

namespace quor {

namespace {

bool applyReality(EntryBuild& b, TlsDialer::Config& config) {
  const std::string& name = b.entry.name;
  if (!realityEnabled(b.entry)) {
    if (config.sni.empty() && !config.insecure)
      logWarn("vless '{}' has no sni; TLS certificate hostname verification may fail", name);
    return true;
  }
  if (!config.echConfigList.empty()) {
    logWarn("vless '{}' has both REALITY and ECH: both rewrite the ClientHello and cannot be combined, skipped", name);
    return false;
  }
  // REALITY answers with a temporary certificate of its own: a pin could
  // never match, and an entry is not built checking less than it asks.
  if (!config.pinSha256.empty()) {
    logWarn("vless '{}' has both REALITY and a certificate pin, which REALITY's certificate never matches, skipped",
            name);
    return false;
  }
  std::vector<uint8_t> key, shortId;
  if (!parseRealityPublicKey(getParam(b.entry, "public-key"), key)) {
    logWarn("vless '{}' public-key is invalid (must be 32-byte hex or base64url), skipped", name);
    return false;
  }
  if (!parseRealityShortId(getParam(b.entry, "short-id"), shortId)) {
    logWarn("vless '{}' short-id is invalid (must be <=8 bytes hex), skipped", name);
    return false;
  }
  config.reality = true;
  config.realityPublicKey = std::move(key);
  config.realityShortId = std::move(shortId);
  if (config.sni.empty()) logWarn("vless '{}' has REALITY but no sni (camouflage domain); handshake may fail", name);
  return true;
}

}  // namespace

bool buildVlessEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  VlessUuid uuid;
  if (!parseUuid(getParam(b.entry, "uuid"), uuid)) {
    logWarn("vless '{}' uuid is missing or invalid, skipped", name);
    return false;
  }
  const bool reality = realityEnabled(b.entry);
  bool tls = getParam(b.entry, "tls") != "false";
  if (reality && !tls) {
    logWarn("vless '{}' has both reality and tls=false; REALITY takes precedence (it includes a TLS layer)", name);
    tls = true;
  }
  std::string flow = getParam(b.entry, "flow");
  const std::string network = getParam(b.entry, "network", "tcp");
  if (!tls && !flow.empty()) {
    logWarn("vless '{}' does not support flow='{}' with tls=false (Vision requires TLS); ignored", name, flow);
    flow.clear();
  }
  if (network == "ws" && !flow.empty()) {
    logWarn("vless '{}' does not support flow='{}' with network=ws (Vision requires raw TCP); ignored", name, flow);
    flow.clear();
  }
  const bool xhttp = network == "xhttp";
  if (xhttp && !flow.empty()) {
    logWarn("vless '{}' does not support flow='{}' with network=xhttp (Vision requires raw TCP); ignored", name, flow);
    flow.clear();
  }
  const std::string alpn = getParam(b.entry, "alpn");
  // QUIC brings its own TLS: the connector of the xhttp layer makes it.
  const bool h3 = xhttp && tls && !reality && normalizedEquals(alpn, "h3");
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (tls && !h3) {
    TlsVariant v{"vless", alpn, false, false};
    if (xhttp && (reality || alpn.empty())) v.alpn = "h2,http/1.1";
    v.adjust = applyReality;
    // Over TCP and WebSocket the server's TLS ends with close_notify; xhttp
    // marks its ends in HTTP.
    v.truncationIsError = !xhttp;
    dialer = stackTlsLayer(b, dialer, v);
    if (!dialer) return false;
  } else if (!tls) {
    logWarn("vless '{}' has tls = false: **no transport encryption** (equivalent to Xray security=none); payload is "
            "plaintext on the wire. Only suitable for LAN or existing outer-layer encryption",
            name);
  }
  if (xhttp) {
    const bool http1 = !tls || (!reality && normalizedEquals(alpn, "http/1.1"));
    dialer = buildXhttpDialer(b, *dialer, reality, tls, http1, h3);
    if (!dialer) return false;
  } else {
    dialer = buildWsDialer(*b.ctx.loop, b.entry, b.slot.wsDialer, *dialer);
  }
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<VlessOutbound>(dialer, server, uuid, flow, name);
  std::string encoding = getParam(b.entry, "packet-encoding", "xudp");
  if (encoding != "xudp" && encoding != "none") {
    logWarn("vless '{}' packet-encoding='{}' is not supported, using xudp", name, encoding);
    encoding = "xudp";
  }
  b.slot.packetDialer =
      std::make_unique<VlessPacketDialer>(*b.ctx.loop, dialer, server, uuid, flow, encoding == "xudp");
  ob->setPacketDialer(b.slot.packetDialer.get());
  if (auto* x = static_cast<XhttpDialer*>(b.slot.xhttpDialer.get())) ob->setPoolHook([x] { x->discardPool(); });
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
