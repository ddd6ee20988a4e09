// Start-up steps of quorMain that are more than one call: each logs its own
// messages and answers whether start-up may go on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quor {
class HotRouter;
class MmdbReader;
}

namespace quor::app {

// The TLS trust store from the system bundle plus `ca-file`; false when the
// ca-file cannot be read or holds no certificate.
bool setUpTrustStore(const std::string& caFile);

// With TUN enabled and bind-interface set: the process-wide egress interface.
// False when the setting names no usable interface.
bool bindEgressInterface(const TunCfg& tun);

// geoip-db, relative to the profile's folder; a file that does not load warns.
// Answers the path used ("" without geoip-db).
std::string openGeoIpDb(const GeneralCfg& general, const std::string& profilePath, MmdbReader& reader);
// "GeoLite2-ASN.mmdb" next to the GeoIP file, then next to the executable.
void openAsnDb(const std::string& geoIpPath, MmdbReader& reader);

// Group expansion: warnings and errors logged as they are; false on an error.
bool expandGroups(Config& config);

// [General] mode global or direct: warn that [Rule] is not used and set it.
void applyRouteMode(const GeneralCfg& general, HotRouter& router);
// Global mode without a usable "GLOBAL" outbound falls back to rule mode.
void checkGlobalMode(HotRouter& router, const std::function<bool(std::string_view)>& hasPolicy);

// What quorMain knows about the inbounds once they were started.
struct InboundSummary {
  size_t listeners = 0;  // socks, http and mixed listeners running
  bool tun = false;
  bool divert = false;
  bool shadowsocks = false;
};
// False, with the message, when the profile asks for an inbound this build
// cannot run: a transparent (TPROXY) listener.
bool refuseUnavailableInbounds(const Config& config);

// False, with the message, when no way for traffic to enter exists.
bool checkAnyInbound(const InboundSummary& inbounds);

}  // namespace quor::app
