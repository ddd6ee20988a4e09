#include "outbound/factory/ws_options.h"

#include "config/param_reads.h"
#include "core/log.h"
#include "core/url_util.h"

namespace quor {
namespace {

std::string param(const OutboundCfg& entry, const std::string& key, const std::string& def) {
  ParamReads::note(entry.params, key);
  auto it = entry.params.find(key);
  return it == entry.params.end() ? def : it->second;
}

}  // namespace

std::optional<WsOptions> readWsOptions(const OutboundCfg& entry) {
  if (param(entry, "network", "tcp") != "ws") return std::nullopt;
  WsOptions o;
  o.path = param(entry, "ws-path", "/");
  o.host = param(entry, "ws-host", "");
  if (o.host.empty()) o.host = param(entry, "sni", "");
  std::string ua = param(entry, "ws-user-agent", "");
  if (!ua.empty()) o.headers.add("User-Agent", std::move(ua));
  o.handshakeTimeoutMs = kWsHandshakeTimeoutMs;
  o.name = entry.name;
  return o;
}

Dialer* buildWsDialer(EventLoop& loop, const OutboundCfg& entry, std::unique_ptr<Dialer>& slot, Dialer& inner) {
  auto options = readWsOptions(entry);
  if (!options) return &inner;
  slot = std::make_unique<WsDialer>(loop, inner, std::move(*options));
  // The path often carries the server's shared secret.
  logDebug("outbound '{}' enabled ws transport path='{}' host='{}'", entry.name,
           redactPath(param(entry, "ws-path", "/")), param(entry, "ws-host", ""));
  return slot.get();
}

}  // namespace quor
