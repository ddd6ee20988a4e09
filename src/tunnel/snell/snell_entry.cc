#include "tunnel/snell/snell_entry.h"

#include "core/ascii.h"
#include "core/log.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "tunnel/snell/snell_outbound.h"
#include "tunnel/snell/snell_packet_dialer.h"

namespace quor {

namespace {

bool obfsOff(const std::string& v) { return v.empty() || v == "none" || v == "off"; }

// The checked settings of a snell entry; false (with the warning written)
// when the entry is to be skipped. Values are compared exactly, except obfs.
bool readSnellSettings(const OutboundCfg& e, SnellConfig& out, bool& udp) {
  const std::string& name = e.name;
  std::string psk = entryParam(e, "psk");
  if (psk.empty()) {
    logWarn("snell '{}': missing psk, skipped", name);
    return false;
  }
  const std::string version = entryParam(e, "version", "4");
  int32_t mode = 0;
  if (version == "6") {
    const std::string m = entryParam(e, "mode", "default");
    if (m == "default") {
      mode = 1;
    } else if (m == "unshaped") {
      mode = 2;
    } else {
      logWarn("snell '{}': mode = {} not supported (v6 has default / unshaped), skipped", name, m);
      return false;
    }
  } else if (version != "4" && version != "5") {
    logWarn("snell '{}': version = {} not supported (4 / 5 / 6 only), skipped", name, version);
    return false;
  }
  std::string userkey = entryParam(e, "userkey");
  if (userkey.size() > 255) {
    logWarn("snell '{}': userkey longer than 255 bytes, skipped", name);
    return false;
  }
  const std::string obfs = toLowerAscii(entryParam(e, "obfs"));
  bool obfsOn = false;
  if (mode != 0) {
    if (!obfsOff(obfs)) {
      logWarn("snell '{}': v6 has no obfs (use mode for traffic shaping), skipped", name);
      return false;
    }
  } else if (obfs == "http") {
    obfsOn = true;
  } else if (!obfsOff(obfs)) {
    logWarn("snell '{}': obfs = {} not supported (http only), skipped", name, obfs);
    return false;
  }
  out = snell::makeShapeConfig(mode, std::move(psk));
  out.userkey = std::move(userkey);
  out.obfs = obfsOn;
  if (obfsOn) out.obfsHost = entryParam(e, "obfs-host");
  out.reuse = paramIsTrue(e, "reuse");
  udp = paramNotFalse(e, "udp");
  return true;
}

}  // namespace

bool buildSnellEntry(EntryBuild& b) {
  SnellConfig cfg;
  bool udp = true;
  if (!readSnellSettings(b.entry, cfg, udp)) return false;
  Dialer* dialer = acquireBaseDialer(b.ctx, b.config, b.entry, b.slot);
  const Endpoint server = makeEndpoint(b.entry.server, b.entry.port);
  auto ob = std::make_shared<SnellOutbound>(*b.ctx.loop, dialer, server, cfg, b.entry.name);
  if (udp) {
    b.slot.packetDialer = std::make_unique<SnellPacketDialer>(*b.ctx.loop, dialer, server, cfg);
    ob->setPacketDialer(b.slot.packetDialer.get());
  }
  b.slot.outbound = std::move(ob);
  return true;
}

}  // namespace quor
