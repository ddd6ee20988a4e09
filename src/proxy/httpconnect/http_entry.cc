#include "proxy/httpconnect/http_entry.h"

#include <cstdlib>

#include "core/ip_addr.h"
#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "proxy/httpconnect/h2_connect_packet_dialer.h"
#include "proxy/httpconnect/http_proxy_outbound.h"

namespace quor {

namespace {

struct HttpSettings {
  HttpProxyOptions options;
  size_t rejectedHeaders = 0;
  bool tls = false;
  bool udpRelay = false;
  bool alwaysConnectOff = false;
};

HttpSettings readHttpSettings(const OutboundCfg& e) {
  HttpSettings s;
  s.options.credentials = {entryParam(e, "username"), entryParam(e, "password")};
  std::string rejected;
  s.options.headers = parseHttpHeaderOption(entryParam(e, "headers"), rejected);
  // Count the rejected entries: their text may hold a header value.
  if (!rejected.empty()) {
    s.rejectedHeaders = 1;
    for (size_t at = rejected.find(", "); at != std::string::npos; at = rejected.find(", ", at + 2))
      ++s.rejectedHeaders;
  }
  s.tls = e.type != "http" || paramIsTrue(e, "tls");
  s.udpRelay = paramIsTrue(e, "udp-relay");
  s.alwaysConnectOff = entryParam(e, "always-use-connect") == "false";
  return s;
}

}  // namespace

bool buildHttpEntry(EntryBuild& b) {
  const std::string& type = b.entry.type;
  const std::string& name = b.entry.name;
  HttpSettings s = readHttpSettings(b.entry);
  if (s.rejectedHeaders)
    logWarn("{} '{}' headers entries not in 'Name:Value' form ignored: {} entr{}", type, name, s.rejectedHeaders,
            s.rejectedHeaders == 1 ? "y" : "ies");
  if (s.alwaysConnectOff)
    logInfo("{} '{}' always-use-connect=false is not supported; all traffic uses CONNECT", type, name);
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  if (s.tls) {
    dialer = stackTlsLayer(b, dialer, {type, entryParam(b.entry, "alpn"), true, true});
    if (!dialer) return false;
  } else if (s.options.credentials.present()) {
    logWarn("http '{}' username/password is sent as plaintext Basic auth; use https for public upstreams", name);
  }
  if (s.udpRelay) logWarn("{} '{}' does not support udp-relay (only h2-connect does); ignored", type, name);
  b.slot.outbound = std::make_shared<HttpProxyOutbound>(*b.ctx.loop, dialer, makeEndpoint(b.entry.server, b.entry.port),
                                                        std::move(s.options), name);
  return true;
}

bool buildH2ConnectEntry(EntryBuild& b) {
  const std::string& name = b.entry.name;
  HttpSettings s = readHttpSettings(b.entry);
  if (s.rejectedHeaders)
    logWarn("h2-connect '{}' headers entries not in 'Name:Value' form ignored: {} entr{}", name, s.rejectedHeaders,
            s.rejectedHeaders == 1 ? "y" : "ies");
  if (s.alwaysConnectOff)
    logInfo("h2-connect '{}' always-use-connect=false is not supported; all traffic uses CONNECT", name);
  constexpr uint64_t kDefaultStreams = 3;
  uint64_t maxStreams = kDefaultStreams;
  const std::string text = entryParam(b.entry, "max-streams");
  if (!text.empty()) {
    // The leading number counts ("50abc" is 50); no leading digits read as 0.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < 1 || uint64_t(v) > H2ConnectOutbound::kMaxStreamsLimit) {
      logWarn("h2-connect '{}' max-streams='{}' out of range 1..{}, using {}", name, text,
              H2ConnectOutbound::kMaxStreamsLimit, kDefaultStreams);
    } else {
      maxStreams = v;
    }
  }
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  dialer = stackTlsLayer(b, dialer, {"h2-connect", "h2", true, true});
  if (!dialer) return false;
  auto ob = std::make_shared<H2ConnectOutbound>(*b.ctx.loop, dialer, makeEndpoint(b.entry.server, b.entry.port),
                                                std::move(s.options), maxStreams, name);
  if (s.udpRelay) {
    b.slot.packetDialer = std::make_unique<H2ConnectPacketDialer>(*b.ctx.loop, *ob);
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
