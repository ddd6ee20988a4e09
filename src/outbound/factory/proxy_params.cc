#include "outbound/factory/proxy_params.h"

#include <algorithm>

#include "config/param_reads.h"
#include "core/ip_addr.h"
#include "core/log.h"

namespace quor {

std::string entryParam(const OutboundCfg& entry, std::string_view key, std::string_view def) {
  ParamReads::note(entry.params, key);
  auto it = entry.params.find(std::string(key));
  return it == entry.params.end() ? std::string(def) : it->second;
}

bool paramIsTrue(const OutboundCfg& entry, std::string_view key) { return entryParam(entry, key) == "true"; }
bool paramNotFalse(const OutboundCfg& entry, std::string_view key) { return entryParam(entry, key) != "false"; }

bool parseIpVersion(std::string_view t, IpVersion& out) {
  if (t.empty() || t == "dual") out = IpVersion::Dual;
  else if (t == "v4-only") out = IpVersion::V4Only;
  else if (t == "v6-only") out = IpVersion::V6Only;
  else if (t == "prefer-v4") out = IpVersion::PreferV4;
  else if (t == "prefer-v6") out = IpVersion::PreferV6;
  else return false;
  return true;
}

Endpoint makeEndpoint(const std::string& server, uint16_t port) {
  uint8_t a[16];
  bool v6 = false;
  if (parseIp(server, a, v6)) return Endpoint::fromIp(server, port, v6);
  return Endpoint::fromHost(server, port);
}

uint32_t hopIntervalMs(const OutboundCfg& entry) {
  const std::string interval = entryParam(entry, "port-hopping-interval");
  uint64_t seconds = 30;
  if (!interval.empty()) {
    seconds = 0;
    for (char c : interval) {
      if (c < '0' || c > '9') {
        seconds = 30;
        break;
      }
      seconds = std::min<uint64_t>(seconds * 10 + uint64_t(c - '0'), 4000000);
    }
  }
  return static_cast<uint32_t>(std::max<uint64_t>(seconds * 1000, 5000));
}

bool readPortHopping(const OutboundCfg& entry, std::string_view kind, const std::string& name, uint16_t port,
                     PortRanges& ports, uint32_t& intervalMs) {
  const std::string hopping = entryParam(entry, "port-hopping");
  if (hopping.empty()) return true;
  if (!parsePortRanges(hopping, ports)) {
    logWarn("{} '{}' port-hopping = '{}' could not be parsed (e.g. 20000-30000 or 443;8443), skipped", kind, name,
            hopping);
    return false;
  }
  intervalMs = hopIntervalMs(entry);
  logInfo("{} '{}' port hopping: {} (every {} s), primary port {} not used", kind, name, hopping, intervalMs / 1000,
          port);
  return true;
}

}  // namespace quor
