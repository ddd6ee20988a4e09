// Facade look-ups and run-time state the front end pushes or edits: the
// current network, GeoIP and ASN, a connection's notes, and the process
// rules of per-process diversion.
#include "app/control_facade_impl.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "rules/mmdb_reader.h"

namespace quor::app {

std::optional<ConnTable::Detail> AppControlFacade::connectionEvents(uint64_t id) const {
  if (!connTable) return std::nullopt;
  return connTable->detail(id, static_cast<int64_t>(wallClockMs()));
}

bool AppControlFacade::currentNetwork(NetworkInfo info) {
  if (!networkState) return false;
  NetworkState& s = *networkState;
  bool changed = s.update(info.type, info.ssid, info.bssid, info.router);
  if (!info.known && s.valid) {
    s.valid = false;
    if (!changed) ++s.generation;
    changed = true;
  }
  if (changed) {
    auto dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
    logInfo("[network] current network: type={} ssid='{}' bssid={} router={}", dash(s.type), s.ssid, dash(s.bssid),
            dash(s.router));
  }
  return true;
}

AppControlFacade::GeoInfo AppControlFacade::lookupGeoIp(std::string_view ip) const {
  GeoInfo g;
  if (geoIpDb) g.country = std::string(geoIpDb->lookupCountry(ip));
  if (asnDb) {
    uint32_t asn = 0;
    std::string_view org;
    if (asnDb->lookupAsn(ip, asn, org)) {
      g.asn = asn;
      g.aso = std::string(org);
    }
  }
  return g;
}

std::optional<ProcessMatchReport> AppControlFacade::addDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                                const std::vector<ProcessMatchEntry>& exclude,
                                                                bool replace) {
  if (!processRules) return std::nullopt;
  return processRules->update(include, exclude, replace);
}

std::optional<ProcessMatchReport> AppControlFacade::removeDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                                   const std::vector<ProcessMatchEntry>& exclude) {
  if (!processRules) return std::nullopt;
  return processRules->remove(include, exclude);
}

std::optional<ProcessMatchReport> AppControlFacade::clearDivertRules() {
  if (!processRules) return std::nullopt;
  return processRules->clear();
}

bool AppControlFacade::listDivertRules(std::vector<ProcessMatchEntry>& include, std::vector<ProcessMatchEntry>& exclude,
                                    uint64_t* generation) const {
  if (!processRules) return false;
  processRules->snapshot(include, exclude);
  if (generation) *generation = processRules->generation();
  return true;
}

}  // namespace quor::app
