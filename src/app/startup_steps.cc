#include "app/startup_steps.h"

#include <filesystem>

#include "app/trust_store.h"
#include "core/egress_binding.h"
#include "core/file_util.h"
#include "config/group_expansion.h"
#include "core/log.h"
#include "rules/hot_router.h"
#include "rules/mmdb_reader.h"

namespace quor::app {

bool setUpTrustStore(const std::string& caFile) {
  TrustLoad t = loadTrustStore(caFile);
  if (!caFile.empty() && t.caFile < 0) {
    logError("[General] ca-file '{}' could not be opened or contains no certificates", caFile);
    return false;
  }
  if (t.total == 0) {
    logWarn("TLS trust store is empty: no system root certificates loaded; all https fetches will fail "
            "(use [General] ca-file or SSL_CERT_FILE to add them)");
    return true;
  }
  std::string extra = caFile.empty() ? std::string() : fmt::format(", ca-file {}", t.caFile);
  logInfo("TLS trust store: {} root certificate(s) (system {}{})", t.total, t.system, extra);
  return true;
}

// "auto" takes the default route's interface; a number or an interface name
// names one directly.
bool bindEgressInterface(const TunCfg& tun) {
  if (!tun.enable || tun.bindInterface.empty() || socketHook) return true;
  uint32_t index = tun.bindInterface == "auto" ? defaultEgressIfIndex() : interfaceIndexFromText(tun.bindInterface);
  // An index no interface has would fail every outgoing connection later.
  if (index == 0 || !interfaceIndexExists(index)) {
    logError("bind-interface invalid or detection failed: {}", tun.bindInterface);
    return false;
  }
  egressIfIndex = index;
  logInfo("outbound bound to egress interface {} (ifIndex={})", tun.bindInterface, index);
  return true;
}

std::string openGeoIpDb(const GeneralCfg& general, const std::string& profilePath, MmdbReader& reader) {
  if (general.geoipDb.empty()) return {};
  std::filesystem::path p(general.geoipDb);
  if (p.is_relative()) p = std::filesystem::path(profilePath).parent_path() / p;
  std::string path = p.lexically_normal().string();
  if (!reader.open(path)) logWarn("geoip-db '{}' failed to load; GEOIP rules will never match", path);
  return path;
}

void openAsnDb(const std::string& geoIpPath, MmdbReader& reader) {
  std::vector<std::filesystem::path> candidates;
  if (!geoIpPath.empty()) candidates.push_back(std::filesystem::path(geoIpPath).parent_path() / "GeoLite2-ASN.mmdb");
  if (std::string exe = executableDir(); !exe.empty()) {
    candidates.push_back(std::filesystem::path(exe) / "GeoLite2-ASN.mmdb");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec) && reader.open(c.string())) return;
  }
}

bool expandGroups(Config& config) {
  GroupExpandReport report = expandProxyGroups(config.proxyGroups, config.proxies);
  for (const auto& w : report.warnings) logWarn("{}", w);
  for (const auto& e : report.errors) logError("{}", e);
  return report.errors.empty();
}

void applyRouteMode(const GeneralCfg& general, HotRouter& router) {
  if (general.mode == GeneralCfg::kModeGlobal) {
    logWarn("[General] mode = {}: [Rule] table is not used for routing{}", "global",
            "; all traffic goes to the current GLOBAL group member");
    router.setMode(RouteMode::Global);
  } else if (general.mode == GeneralCfg::kModeDirect) {
    logWarn("[General] mode = {}: [Rule] table is not used for routing{}", "direct", "; all traffic is direct");
    router.setMode(RouteMode::Direct);
  }
}

void checkGlobalMode(HotRouter& router, const std::function<bool(std::string_view)>& hasPolicy) {
  if (router.mode() != RouteMode::Global || hasPolicy("GLOBAL")) return;
  logError("[General] mode = global but no usable GLOBAL outbound is available — falling back to rule mode "
           "(routing by [Rule]). Check whether you defined a GLOBAL group that failed to be built");
  router.setMode(RouteMode::Rule);
}

bool refuseUnavailableInbounds(const Config& config) {
  if (!config.general.tproxyListen.empty()) {
    logError("tproxy-listen is not supported by this build (transparent proxying with TPROXY/IP_TRANSPARENT is "
             "not implemented); remove it or use tun");
    return false;
  }
  return true;
}

bool checkAnyInbound(const InboundSummary& in) {
  if (in.listeners > 0 || in.tun || in.divert || in.shadowsocks) return true;
  logError("no usable inbound configured (missing "
           "socks-listen/http-listen/mixed-listen/tproxy-listen/ss-listen/tun/divert), exiting");
  return false;
}

}  // namespace quor::app
