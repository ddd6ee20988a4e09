// DNS upstream lists of the profile turned into resolver construction
// records, the via= policy of a list, and the check of module DNS lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/endpoint.h"

namespace quor {

class Dialer;
class Datagram;

// What a DNS resolver is built from. Complete only once its DoH dialer is set.
struct DnsUpstreams {
  std::vector<Endpoint> udpServers;  // plain and "udp://" items
  std::vector<Endpoint> tcpServers;  // "tcp://" items
  bool ipv6 = false;                 // [General] enable-ipv6
  uint64_t cacheSize = 4096;         // [General] dns-cache-size
  uint32_t timeoutMs = 3000;         // one round of plain queries
  uint32_t rounds = 2;               // rounds of plain queries
  bool useSystem = false;            // an item "system"
  std::vector<std::string> dohUrls;  // all of one scheme
  Dialer* dohDialer = nullptr;       // not owned; set by the DNS wiring
  uint32_t dohTimeoutMs = 6000;
  std::string group;          // [DNS Server] group served, for labels
  std::string interfaceName;  // interface name or index for plain queries
  bool interfaceFallback = true;
  std::function<std::unique_ptr<Datagram>(bool ipv6)> socketFactory;

  bool configured() const {
    return !udpServers.empty() || !tcpServers.empty() || !dohUrls.empty() || useSystem;
  }
};

// label opens the not-an-IP warning: "dns-server", "[DNS Server] <group>" or
// "[Host] <name>". Skipped items are reported as warnings.
DnsUpstreams buildDnsUpstreams(const std::vector<std::string>& servers, const Config& config,
                               std::string_view label);

// The list without its "via=" items; via gets the last one's policy and is
// left unchanged when there is none.
std::vector<std::string> takeViaOption(const std::vector<std::string>& servers, std::string& via);

// Text before the first "://", or the whole text.
std::string urlScheme(std::string_view text);

}  // namespace quor
