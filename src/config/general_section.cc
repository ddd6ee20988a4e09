#include "config/general_section.h"

#include "config/profile_syntax.h"
#include "core/log.h"

namespace quor {

namespace {

// A size that is zero or negative would turn off the bound it sets (an
// unbounded cache, an empty pool), so such values keep the field as it was.
void parseSize(int64_t& field, std::string_view key, std::string_view value) {
  int64_t n = parseLeadingInt(value);
  if (n < 1) {
    logWarn("config: [General] {} = '{}' must be a positive integer, keeping {}", key, value, field);
    return;
  }
  field = n;
}

// 0 turns the cache off; a negative size would read as an unbounded one, and
// a value without digits is a typo rather than a request for no cache.
void parseCacheSize(int64_t& field, std::string_view key, std::string_view value) {
  std::string text = trimSpace(value);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    logWarn("config: [General] {} = '{}' must be 0 (no cache) or a positive integer, keeping {}", key, value, field);
    return;
  }
  field = parseLeadingInt(text);
}

// How a malformed item is named in a warning: the credential key it starts
// with ("password:x" gives "password"), else its position, since a bare item
// may itself be a password written without its key.
std::string itemLabel(std::string_view item, size_t index) {
  for (std::string_view key : {std::string_view("username"), std::string_view("password")}) {
    if (item.starts_with(key)) return std::string(key);
  }
  return "#" + std::to_string(index + 1);
}

// Items after the address; credential values never reach a message.
template <typename OnParam>
void forEachParam(const std::vector<std::string>& items, std::string_view key, OnParam onParam) {
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      logWarn("config: {} param '{}' is not k=v form, ignored", key, printableName(itemLabel(item, i), 64));
      continue;
    }
    onParam(trimSpace(std::string_view(item).substr(0, eq)),
            unquote(trimSpace(std::string_view(item).substr(eq + 1))));
  }
}

void parseSsListen(std::string_view value, GeneralCfg& g) {
  std::vector<std::string> items = splitList(value);
  if (!items.empty()) g.ssListen = items[0];
  forEachParam(items, "ss-listen", [&](const std::string& name, const std::string& v) {
    if (name == "cipher") {
      g.ssCipher = v;
    } else if (name == "password") {
      g.ssPassword = v;
    } else if (name == "udp") {
      parseBool(g.ssUdp, "General", "ss-listen udp", v);
    } else {
      logWarn("config: ss-listen unknown param '{}' (valid: cipher / password / udp), ignored", printableName(name, 64));
    }
  });
}

}  // namespace

void parseListenValue(std::string_view key, std::string_view value, std::string& address,
                      ProxyAuthCfg& auth) {
  std::vector<std::string> items = splitList(value);
  address = items.empty() ? std::string() : items[0];
  auth = ProxyAuthCfg{};
  forEachParam(items, key, [&](const std::string& name, const std::string& v) {
    if (name == "username") {
      auth.username = v;
    } else if (name == "password") {
      auth.password = v;
    } else {
      logWarn("config: {} unknown param '{}' (valid: username / password), ignored", key, printableName(name, 64));
    }
  });
}

void parseGeneralKey(std::string_view key, std::string_view value, Config& config) {
  GeneralCfg& g = config.general;
  auto flag = [&](bool& f) { parseBool(f, "General", key, value); };

  if (key == "loglevel") {
    g.logLevel = parseLogLevel(value);
  } else if (key == "socks-listen") {
    parseListenValue(key, value, g.socksListen, g.socksAuth);
  } else if (key == "http-listen") {
    parseListenValue(key, value, g.httpListen, g.httpAuth);
  } else if (key == "mixed-listen") {
    parseListenValue(key, value, g.mixedListen, g.mixedAuth);
  } else if (key == "max-connections") {
    parseSize(g.maxConnections, key, value);
  } else if (key == "skip-proxy") {
    g.skipProxy = splitList(value);
  } else if (key == "start-paused") {
    flag(g.startPaused);
  } else if (key == "always-real-ip") {
    g.alwaysRealIp = splitList(value);
  } else if (key == "dns-server") {
    g.dnsServer = splitList(value);
  } else if (key == "encrypted-dns-server" || key == "doh-server") {
    g.encryptedDnsServer = splitList(value);
  } else if (key == "encrypted-dns-follow-outbound-mode") {
    flag(g.encryptedDnsFollowOutboundMode);
  } else if (key == "dns-bootstrap") {
    g.dnsBootstrap = std::string(value);
  } else if (key == "ca-file") {
    g.caFile = std::string(value);
  } else if (key == "enable-ipv6") {
    flag(g.enableIpv6);
  } else if (key == "site-icons") {
    flag(g.siteIcons);
  } else if (key == "sniff") {
    flag(g.sniff);
  } else if (key == "allow-lan") {
    if (value == "true" || value == "1") {
      g.allowLan = GeneralCfg::kAllowLanTrue;
    } else if (value == "false" || value == "0") {
      g.allowLan = GeneralCfg::kAllowLanFalse;
    } else {
      logWarn(
          "config: [General] allow-lan = '{}' — only true/false (or 1/0) accepted; ignored, listening "
          "address is taken from *-listen (write allow-lan = false to restrict)",
          value);
    }
  } else if (key == "mode") {
    if (value == "rule") {
      g.mode = GeneralCfg::kModeRule;
    } else if (value == "global") {
      g.mode = GeneralCfg::kModeGlobal;
    } else if (value == "direct") {
      g.mode = GeneralCfg::kModeDirect;
    } else {
      logWarn("config: [General] mode = '{}' is invalid (valid values: rule / global / direct), keeping default 'rule'",
              value);
    }
  } else if (key == "dns-cache-size") {
    parseCacheSize(g.dnsCacheSize, key, value);
  } else if (key == "block-quic") {
    if (value == "auto") {
      g.blockQuic = GeneralCfg::kBlockQuicAuto;
    } else if (value == "on") {
      g.blockQuic = GeneralCfg::kBlockQuicOn;
    } else if (value == "off") {
      g.blockQuic = GeneralCfg::kBlockQuicOff;
    } else {
      logWarn("config: block-quic = '{}' is invalid (valid values: auto / on / off), using default 'auto'", value);
    }
  } else if (key == "geoip-db") {
    g.geoipDb = unquote(value);
  } else if (key == "udp-outbound") {
    g.udpOutbound = unquote(value);
  } else if (key == "dns-listen") {
    g.dnsListen = std::string(value);
  } else if (key == "proxy-test-url") {
    g.proxyTestUrl = unquote(value);
  } else if (key == "internet-test-url") {
    g.internetTestUrl = unquote(value);
  } else if (key == "diag-dns-server") {
    g.diagDnsServer = unquote(value);
  } else if (key == "diag-stun-server") {
    g.diagStunServer = unquote(value);
  } else if (key == "diag-speed-host") {
    g.diagSpeedHost = unquote(value);
  } else if (key == "unified-delay") {
    flag(g.unifiedDelay);
  } else if (key == "api-listen") {
    g.apiListen = std::string(value);
  } else if (key == "api-secret") {
    g.apiSecret = unquote(value);
  } else if (key == "external-ui") {
    g.externalUi = unquote(value);
  } else if (key == "managed-config") {
    g.managedConfig = unquote(value);
  } else if (key == "tproxy-listen") {
    g.tproxyListen = std::string(value);
  } else if (key == "tproxy-udp") {
    flag(g.tproxyUdp);
  } else if (key == "ss-listen") {
    parseSsListen(value, g);
  } else if (key == "ss-cipher" || key == "ss-password" || key == "ss-udp") {
    logWarn(
        "config: [General] {} is now part of ss-listen one-liner; write ss-listen = <host:port>, "
        "cipher=…, password=…, udp=… (this line ignored)",
        key);
  } else if (key == "ruleset-proxy") {
    g.rulesetProxy = unquote(value);
  } else if (key == "ruleset-update-interval") {
    g.rulesetUpdateInterval = parseInterval("General", key, value);
  } else {
    logWarn("config: [General] key '{}' not implemented, ignored", printableName(key, 64));
  }
}

}  // namespace quor
