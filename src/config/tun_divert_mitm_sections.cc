#include "config/tun_divert_mitm_sections.h"

#include <array>
#include <utility>

#include "config/profile_syntax.h"
#include "core/log.h"

namespace quor {

void parseTunKey(std::string_view key, std::string_view value, Config& config) {
  TunCfg& t = config.tun;
  auto flag = [&](bool& f) { parseBool(f, "Tun", key, value); };
  if (key == "enable" || key == "tun") {
    flag(t.enable);
  } else if (key == "address") {
    t.address = unquote(value);
  } else if (key == "dns") {
    t.dns = unquote(value);
  } else if (key == "auto-route") {
    flag(t.autoRoute);
  } else if (key == "bind-interface") {
    t.bindInterface = unquote(value);
  } else if (key == "fake-ip") {
    flag(t.fakeIp);
  } else if (key == "fake-ip-range") {
    t.fakeIpRange = unquote(value);
  } else if (key == "exclude") {
    t.exclude = splitList(value);
  } else if (key == "ipv6") {
    t.ipv6 = unquote(value);
  } else if (key == "address6") {
    t.address6 = unquote(value);
  } else if (key == "dns6") {
    t.dns6 = unquote(value);
  } else if (key == "set-system-dns") {
    flag(t.setSystemDns);
  } else if (key == "mtu") {
    // An MTU below 1 sizes every packet to nothing; keep the previous value.
    int64_t n = parseLeadingInt(value);
    int32_t mtu = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
    if (mtu < 1) {
      logWarn("config: [Tun] mtu = '{}' must be a positive integer, keeping {}", value, t.mtu);
    } else {
      t.mtu = mtu;
    }
  } else {
    logWarn("config: [Tun] key '{}' not implemented, ignored", key);
  }
}

void parseDivertKey(std::string_view key, std::string_view value, Config& config) {
  DivertCfg& d = config.divert;
  const std::array<std::pair<std::string_view, std::vector<std::string>*>, 12> lists = {{
      {"process", &d.process},
      {"process-wildcard", &d.processWildcard},
      {"process-regex", &d.processRegex},
      {"process-path", &d.processPath},
      {"process-path-wildcard", &d.processPathWildcard},
      {"process-path-regex", &d.processPathRegex},
      {"exclude-process", &d.excludeProcess},
      {"exclude-process-wildcard", &d.excludeProcessWildcard},
      {"exclude-process-regex", &d.excludeProcessRegex},
      {"exclude-process-path", &d.excludeProcessPath},
      {"exclude-process-path-wildcard", &d.excludeProcessPathWildcard},
      {"exclude-process-path-regex", &d.excludeProcessPathRegex},
  }};
  for (const auto& [name, list] : lists) {
    if (key != name) continue;
    if (name.ends_with("-regex")) {
      // A regular expression may hold commas: one pattern per line.
      list->push_back(unquote(value));
    } else {
      for (const std::string& item : splitList(value)) list->push_back(unquote(item));
    }
    return;
  }

  auto flag = [&](bool& f) { parseBool(f, "Divert", key, value); };
  if (key == "enable" || key == "divert") {
    flag(d.enable);
  } else if (key == "hijack-dns") {
    flag(d.hijackDns);
  } else if (key == "udp") {
    flag(d.udp);
  } else if (key == "firewall-rule") {
    flag(d.firewallRule);
  } else if (key == "ipv6") {
    d.ipv6 = unquote(value);
  } else if (key == "redirect-port") {
    int64_t n = parseLeadingInt(value);
    if (n >= 0 && n <= 65534) {
      d.redirectPort = static_cast<uint16_t>(n);
    } else {
      logWarn("config: [Divert] redirect-port '{}' is invalid, will be auto-selected", value);
    }
  } else {
    logWarn("config: [Divert] key '{}' not implemented, ignored", key);
  }
}

void parseMitmKey(std::string_view key, std::string_view value, Config& config) {
  MitmCfg& m = config.mitm;
  if (key == "hostname") {
    m.hostname = unquote(value);
  } else if (key == "skip-server-cert-verify") {
    parseBool(m.skipServerCertVerify, "MITM", key, value);
  } else if (key == "auto-skip-pinned") {
    parseBool(m.autoSkipPinned, "MITM", key, value);
  } else if (key == "ca-p12") {
    m.caP12 = unquote(value);
  } else if (key == "ca-passphrase") {
    m.caPassphrase = unquote(value);
  } else {
    logWarn("config: [MITM] key '{}' not implemented, ignored", key);
  }
}

}  // namespace quor
