// The parsed profile: one plain value record whose default constructor holds
// every default setting, so a profile only states what differs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log_level.h"

namespace quor {

// Where a module line came from; the profile's own lines carry none.
struct ConfigLocation {
  std::string file;
  int64_t line = 0;
  std::string section;

  std::string toString() const;  // "file:line [section]"
};

// Credentials of one local proxy listener; both empty means no authentication.
struct ProxyAuthCfg {
  std::string username;
  std::string password;
};

struct GeneralCfg {
  // "block-quic"
  static constexpr int32_t kBlockQuicAuto = 0;
  static constexpr int32_t kBlockQuicOn = 1;
  static constexpr int32_t kBlockQuicOff = 2;
  // "allow-lan"
  static constexpr int32_t kAllowLanUnset = 0;
  static constexpr int32_t kAllowLanTrue = 1;
  static constexpr int32_t kAllowLanFalse = 2;
  // "mode"
  static constexpr int32_t kModeRule = 0;
  static constexpr int32_t kModeGlobal = 1;
  static constexpr int32_t kModeDirect = 2;

  LogLevel logLevel = LogLevel::Info;             // "loglevel"
  std::string socksListen;                        // "socks-listen"
  std::string httpListen;                         // "http-listen"
  std::string mixedListen;                        // "mixed-listen"
  ProxyAuthCfg socksAuth;
  ProxyAuthCfg httpAuth;
  ProxyAuthCfg mixedAuth;
  int64_t maxConnections = 2048;                  // "max-connections"
  std::vector<std::string> skipProxy;             // "skip-proxy"
  bool sniff = true;                              // "sniff"
  bool startPaused = false;                       // "start-paused"
  std::vector<std::string> alwaysRealIp;          // "always-real-ip"
  std::vector<std::string> dnsServer;             // "dns-server"
  std::vector<std::string> encryptedDnsServer;    // "encrypted-dns-server" / "doh-server"
  bool encryptedDnsFollowOutboundMode = false;    // "encrypted-dns-follow-outbound-mode"
  std::string caFile;                             // "ca-file"
  std::string dnsBootstrap;                       // "dns-bootstrap"
  bool enableIpv6 = false;                        // "enable-ipv6"
  bool siteIcons = false;                         // "site-icons"
  int64_t dnsCacheSize = 4096;                    // "dns-cache-size"
  int32_t blockQuic = kBlockQuicAuto;             // "block-quic"
  int32_t allowLan = kAllowLanUnset;              // "allow-lan"
  int32_t mode = kModeRule;                       // "mode"
  std::string geoipDb;                            // "geoip-db"
  std::string udpOutbound;                        // "udp-outbound"
  std::string dnsListen;                          // "dns-listen"
  std::string proxyTestUrl = "http://www.gstatic.com/generate_204";     // "proxy-test-url"
  std::string internetTestUrl = "http://cp.cloudflare.com/generate_204"; // "internet-test-url"
  // Diagnostics endpoints, "host:port"; empty: the built-in public ones.
  std::string diagDnsServer;   // "diag-dns-server": the UDP test's resolver
  std::string diagStunServer;  // "diag-stun-server": the NAT test's STUN server
  std::string diagSpeedHost;   // "diag-speed-host": host[:port] of the transfer tests' endpoint
  bool unifiedDelay = true;                       // "unified-delay"
  std::string apiListen;                          // "api-listen"
  std::string apiSecret;                          // "api-secret"
  std::string rulesetProxy;                       // "ruleset-proxy"
  uint32_t rulesetUpdateInterval = 0;             // "ruleset-update-interval", seconds
  std::string externalUi;                         // "external-ui"
  std::string managedConfig;                      // "managed-config" / "#!MANAGED-CONFIG"
  std::string tproxyListen;                       // "tproxy-listen"
  bool tproxyUdp = true;                          // "tproxy-udp"
  std::string ssListen;                           // "ss-listen" address
  std::string ssCipher;                           // "ss-listen" cipher
  std::string ssPassword;                         // "ss-listen" password
  bool ssUdp = true;                              // "ss-listen" udp
};

// [MITM] plus the sections kept as raw lines for the MITM and script parsers.
struct MitmCfg {
  bool present = false;  // a [MITM] head was read (or a module merged "hostname")
  std::string hostname;
  bool skipServerCertVerify = false;
  bool autoSkipPinned = true;
  std::string caP12;  // Base64 of a PKCS#12 file
  std::string caPassphrase;
  std::vector<std::string> urlRewriteLines;
  std::vector<std::string> headerRewriteLines;
  std::vector<std::string> mapLocalLines;
  std::vector<std::string> bodyRewriteLines;
  std::vector<std::string> scriptLines;
  std::map<std::string, std::string> scriptBaseDirs;  // script name -> module folder
  std::map<std::string, uint64_t> scriptDigests;      // script name -> FNV-1a 64
};

struct TunCfg {
  bool enable = false;                     // "enable" / "tun"
  std::string address = "172.19.0.1/24";
  std::string dns = "172.19.0.2";
  bool autoRoute = false;
  std::string bindInterface = "auto";
  bool fakeIp = false;
  std::string fakeIpRange = "198.18.0.0/15";
  std::vector<std::string> exclude;
  std::string ipv6 = "block";
  std::string address6 = "fd19::1/64";
  std::string dns6 = "fd19::2";
  bool setSystemDns = false;
  int32_t mtu = 1500;
};

struct DivertCfg {
  bool enable = false;  // "enable" / "divert"
  std::vector<std::string> process;
  std::vector<std::string> processWildcard;
  std::vector<std::string> processRegex;
  std::vector<std::string> processPath;
  std::vector<std::string> processPathWildcard;
  std::vector<std::string> processPathRegex;
  std::vector<std::string> excludeProcess;
  std::vector<std::string> excludeProcessWildcard;
  std::vector<std::string> excludeProcessRegex;
  std::vector<std::string> excludeProcessPath;
  std::vector<std::string> excludeProcessPathWildcard;
  std::vector<std::string> excludeProcessPathRegex;
  bool hijackDns = true;
  bool udp = true;
  uint16_t redirectPort = 0;  // 0 = chosen automatically
  bool firewallRule = true;
  std::string ipv6 = "block";
};

// One [Proxy] entry (or one imported from a subscription).
struct OutboundCfg {
  std::string name;
  std::string type;    // as written, not lower-cased
  std::string server;  // first positional item
  uint16_t port = 0;   // second positional item; 0 when absent or unusable
  std::unordered_map<std::string, std::string> params;
  std::string provider;  // subscription source; empty for the profile's own lines
  // From a subscription of [Proxy] lines: only the factory reads its keys, so
  // what it leaves unread is named per source when the entry is built.
  bool fromProxyLines = false;
  // Keys changed by [Proxy Override]: the value before the first change, or
  // none when the key did not exist.
  std::map<std::string, std::optional<std::string>> overridden;

  // Same settings for reload: name and overridden take no part.
  bool sameSettings(const OutboundCfg& o) const {
    return type == o.type && server == o.server && port == o.port && params == o.params &&
           provider == o.provider;
  }
};

// One [Proxy Group] entry.
struct ProxyGroupCfg {
  std::string name;
  std::string type;  // as written, case-sensitive
  std::vector<std::string> members;
  std::unordered_map<std::string, std::string> params;
  std::string defaultPolicy;                                  // network-condition groups
  std::vector<std::pair<std::string, std::string>> conditions;  // (condition, policy)

  // Same settings for reload: everything but the name.
  bool sameSettings(const ProxyGroupCfg& o) const {
    return type == o.type && members == o.members && params == o.params &&
           defaultPolicy == o.defaultPolicy && conditions == o.conditions;
  }
};

// One [Rule] or [DNS Rule] line, split but not interpreted.
struct RuleCfg {
  std::string kind;    // as written: a rule keyword, "FINAL", "AND", "OR", "NOT"
  std::string value;   // for a logic rule the whole parenthesised sub-rule text
  std::string policy;  // for a DNS rule the DNS server group
  bool noResolve = false;

  bool operator==(const RuleCfg&) const = default;
};

// A [Rule] line of the profile or a [Rule] or [DNS Server] line of a module,
// kept so that the policy it names can be checked and reported at its place.
struct RecordedProfileLine {
  ConfigLocation location;
  std::string policy;      // [Rule]: the policy the rule names
  std::string serverName;  // [DNS Server]: the server group's name
  bool effective = true;   // still in force after modules were merged
};

struct Config {
  GeneralCfg general;
  MitmCfg mitm;
  TunCfg tun;
  DivertCfg divert;
  std::vector<OutboundCfg> proxies;
  std::vector<ProxyGroupCfg> proxyGroups;
  std::vector<RuleCfg> rules;
  std::vector<std::pair<std::string, std::string>> hosts;
  std::vector<std::pair<std::string, std::vector<std::string>>> dnsServers;
  std::vector<RuleCfg> dnsRules;
  std::vector<std::pair<std::string, std::unordered_map<std::string, std::string>>> proxyOverrides;
  std::vector<RecordedProfileLine> recordedLines;  // in load order: the profile, then each module
};

// A text that many entries may show at once: every line of one list key
// shows the whole final list, so they share one copy of it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::nullopt_t) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  const std::shared_ptr<const std::string>& shared() const { return text_; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.text_ && *a.text_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.text_ && *a.text_ == b; }
  friend bool operator==(const SharedText& a, std::nullopt_t) { return !a.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// One applied module line, kept for diagnostics and the module view.
struct ModuleEntry {
  ConfigLocation location;
  std::string key;
  std::string value;
  std::optional<RuleCfg> rule;
  SharedText finalValue;
  bool effective = true;
};

// A Config together with the modules applied to it. The two member functions
// live with module merging.
struct ModuleProfile : Config {
  std::vector<ModuleEntry> entries;
  std::vector<std::string> enabledModules;
  std::string message;  // empty after a successful load, else the first failure

  // Clears `effective` on every earlier entry of the same section and key.
  void supersedeEntries(const ModuleEntry& entry);
  void computeFinalValues();
};

}  // namespace quor
