#include "config/dns_upstream.h"

#include <map>
#include <optional>
#include <set>

#include "config/profile_syntax.h"
#include "core/config_diagnostics.h"
#include "core/ip_addr.h"
#include "core/log.h"

namespace quor {

namespace {

// An IP literal (port 53) or "ip:port"; a bracketed IPv6 with a port is not.
bool parseServerAddress(std::string_view text, Endpoint& out) {
  uint8_t bytes[16];
  bool v6 = false;
  if (parseIp(text, bytes, v6)) {
    out = Endpoint::fromIp(std::string(text), 53, v6);
    return true;
  }
  std::string host;
  uint16_t port = 0;
  if (parseHostPort(text, host, port) && parseIp(host, bytes, v6)) {
    out = Endpoint::fromIp(host, port, v6);
    return true;
  }
  return false;
}

}  // namespace

std::string urlScheme(std::string_view text) {
  size_t pos = text.find("://");
  return std::string(pos == std::string_view::npos ? text : text.substr(0, pos));
}

DnsUpstreams buildDnsUpstreams(const std::vector<std::string>& servers, const Config& config,
                               std::string_view label) {
  DnsUpstreams up;
  up.ipv6 = config.general.enableIpv6;
  up.cacheSize = uint64_t(config.general.dnsCacheSize);
  for (const std::string& item : servers) {
    std::string_view s = item;
    if (s == "system") {
      up.useSystem = true;
      continue;
    }
    if (s.starts_with("https://") || s.starts_with("http://")) {
      if (up.dohUrls.empty() || urlScheme(s) == urlScheme(up.dohUrls.front())) {
        up.dohUrls.push_back(item);
      } else {
        logWarn("DoH upstream '{}' uses a different scheme from '{}', skipped", item,
                up.dohUrls.front());
      }
      continue;
    }
    if (s.starts_with("tls://") || s.starts_with("quic://") || s.starts_with("h3://")) {
      logWarn("DNS upstream '{}': DoT / DoQ / DoH3 are not supported yet (use https:// DoH), skipped",
              item);
      continue;
    }
    bool tcp = false;
    if (s.starts_with("tcp://")) {
      tcp = true;
      s.remove_prefix(6);
    } else if (s.starts_with("udp://")) {
      s.remove_prefix(6);
    }
    Endpoint ep;
    if (!parseServerAddress(s, ep)) {
      logWarn(
          "{} '{}' is not an IP (UDP/TCP upstreams require a plain IP, e.g. 223.5.5.5 or "
          "tcp://223.5.5.5; for encrypted DNS use an https:// DoH URL), skipped",
          label, item);
      continue;
    }
    (tcp ? up.tcpServers : up.udpServers).push_back(std::move(ep));
  }
  return up;
}

std::vector<std::string> takeViaOption(const std::vector<std::string>& servers, std::string& via) {
  std::vector<std::string> out;
  for (const auto& item : servers) {
    if (std::string_view(item).starts_with("via=")) {
      via = item.substr(4);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace quor
