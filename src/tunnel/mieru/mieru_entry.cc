#include "tunnel/mieru/mieru_entry.h"

#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "tunnel/mieru/mieru_outbound.h"
#include "tunnel/mieru/mieru_packet_dialer.h"

namespace quor {

namespace {

constexpr size_t kMaxUsername = 64;  // what servers accept

// The checked settings of a mieru entry; false (with the warning written)
// when the entry is to be skipped.
bool readMieruSettings(const OutboundCfg& e, std::string& username, std::string& password,
                       std::shared_ptr<mieru::TrafficPattern>& pattern) {
  const std::string& name = e.name;
  const std::string transport = entryParam(e, "transport", "TCP");
  if (transport != "TCP" && transport != "tcp") {
    logWarn("mieru '{}' transport = {} is not yet implemented (only TCP is supported), skipped", name, transport);
    return false;
  }
  username = entryParam(e, "username");
  password = entryParam(e, "password");
  if (username.empty() || password.empty()) {
    logWarn("mieru '{}' is missing username / password, skipped", name);
    return false;
  }
  if (username.size() > kMaxUsername) {
    logWarn("mieru '{}' username exceeds {} bytes (server limit), skipped", name, kMaxUsername);
    return false;
  }
  pattern = std::make_shared<mieru::TrafficPattern>();
  std::string error;
  const std::string label = fmt::format("{}@{}:{}", username, e.server, e.port);
  if (!mieru::parseTrafficPattern(entryParam(e, "traffic-pattern"), label, username, *pattern, error)) {
    logWarn("mieru '{}' traffic-pattern is not usable ({}), skipped", name, error);
    return false;
  }
  return true;
}

}  // namespace

bool buildMieruEntry(EntryBuild& b) {
  std::string username, password;
  std::shared_ptr<mieru::TrafficPattern> pattern;
  if (!readMieruSettings(b.entry, username, password, pattern)) return false;
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<MieruOutbound>(*b.ctx.loop, dialer, server, username, password, b.entry.name,
                                            std::move(pattern));
  if (paramNotFalse(b.entry, "udp")) {
    b.slot.packetDialer = std::make_unique<MieruPacketDialer>(
        *b.ctx.loop, MieruUdpSettings{dialer, server, ob->username(), ob->hashedPassword(), ob->pattern()});
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
