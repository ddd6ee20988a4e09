#include "config/general_section.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::parseCollecting;

struct GeneralCase {
  const char* name;
  const char* lines;  // [General] body
  std::function<void(const GeneralCfg&)> check;
  std::vector<std::string> warnings;
};

TEST(GeneralSection, KeysAndWarnings) {
  const GeneralCase cases[] = {
      {"mode in capitals keeps previous", "mode = direct\nmode = Global",
       [](const GeneralCfg& g) { EXPECT_EQ(g.mode, GeneralCfg::kModeDirect); },
       {"config: [General] mode = 'Global' is invalid (valid values: rule / global / direct), keeping default 'rule'"}},
      {"allow-lan 1", "allow-lan = 1", [](const GeneralCfg& g) { EXPECT_EQ(g.allowLan, GeneralCfg::kAllowLanTrue); }, {}},
      {"allow-lan 0 is explicit false", "allow-lan = 0",
       [](const GeneralCfg& g) { EXPECT_EQ(g.allowLan, GeneralCfg::kAllowLanFalse); }, {}},
      {"allow-lan yes", "allow-lan = yes", [](const GeneralCfg& g) { EXPECT_EQ(g.allowLan, GeneralCfg::kAllowLanUnset); },
       {"config: [General] allow-lan = 'yes' — only true/false (or 1/0) accepted; ignored, listening address is "
        "taken from *-listen (write allow-lan = false to restrict)"}},
      {"block-quic", "block-quic = off\nblock-quic = maybe",
       [](const GeneralCfg& g) { EXPECT_EQ(g.blockQuic, GeneralCfg::kBlockQuicOff); },
       {"config: block-quic = 'maybe' is invalid (valid values: auto / on / off), using default 'auto'"}},
      {"doh-server replaces encrypted-dns-server",
       "encrypted-dns-server = https://127.0.0.1/a, https://127.0.0.1/b\ndoh-server = https://127.0.0.1/c",
       [](const GeneralCfg& g) { EXPECT_EQ(g.encryptedDnsServer, std::vector<std::string>{"https://127.0.0.1/c"}); },
       {}},
      {"listener with credentials", "http-listen = 127.0.0.1:8080, username=u, password=\"p,w\"",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.httpListen, "127.0.0.1:8080");
         EXPECT_EQ(g.httpAuth.username, "u");
         EXPECT_EQ(g.httpAuth.password, "p,w");
       },
       {}},
      {"unknown listener param", "mixed-listen = 127.0.0.1:7890, user=u",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.mixedListen, "127.0.0.1:7890");
         EXPECT_TRUE(g.mixedAuth.username.empty());
       },
       {"config: mixed-listen unknown param 'user' (valid: username / password), ignored"}},
      {"later listener line clears credentials",
       "socks-listen = 127.0.0.1:1080, username=u, password=p\nsocks-listen = 127.0.0.1:1081",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.socksListen, "127.0.0.1:1081");
         EXPECT_TRUE(g.socksAuth.username.empty() && g.socksAuth.password.empty());
       },
       {}},
      {"empty listener value turns it off", "socks-listen = 127.0.0.1:1080\nsocks-listen =",
       [](const GeneralCfg& g) { EXPECT_EQ(g.socksListen, ""); }, {}},
      // A password written without its key must not be echoed into the log.
      {"malformed listener items not echoed", "socks-listen = 127.0.0.1:1080, admin, s3cret, password:s3cret",
       [](const GeneralCfg& g) { EXPECT_TRUE(g.socksAuth.password.empty()); },
       {"config: socks-listen param '#2' is not k=v form, ignored",
        "config: socks-listen param '#3' is not k=v form, ignored",
        "config: socks-listen param 'password' is not k=v form, ignored"}},
      {"ss-listen one-liner", "ss-listen = 127.0.0.1:8388, cipher=aes-128-gcm, password=pw, udp=false",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.ssListen, "127.0.0.1:8388");
         EXPECT_EQ(g.ssCipher, "aes-128-gcm");
         EXPECT_EQ(g.ssPassword, "pw");
         EXPECT_FALSE(g.ssUdp);
       },
       {}},
      {"ss-listen keeps earlier items", "ss-listen = 127.0.0.1:1, cipher=c, password=pw\nss-listen = 127.0.0.1:2, udp=no",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.ssListen, "127.0.0.1:2");
         EXPECT_EQ(g.ssCipher, "c");
         EXPECT_EQ(g.ssPassword, "pw");
         EXPECT_TRUE(g.ssUdp);
       },
       {"config: [General] ss-listen udp = 'no' — this key is a boolean; only true/false (or 1/0) accepted; "
        "unrecognized value ignored, keeping default true. (If following another client's syntax: which DNS addresses to "
        "hijack is not a config key in quor; see docs/CONFIG.md)"}},
      {"ss-listen bad items", "ss-listen = 127.0.0.1:1, hunter2, key=v",
       [](const GeneralCfg& g) { EXPECT_EQ(g.ssPassword, ""); },
       {"config: ss-listen param '#2' is not k=v form, ignored",
        "config: ss-listen unknown param 'key' (valid: cipher / password / udp), ignored"}},
      {"retired ss keys", "ss-cipher = x",
       [](const GeneralCfg& g) { EXPECT_EQ(g.ssCipher, ""); },
       {"config: [General] ss-cipher is now part of ss-listen one-liner; write ss-listen = <host:port>, "
        "cipher=…, password=…, udp=… (this line ignored)"}},
      {"sizes that would disable their bound are refused", "max-connections = abc\ndns-cache-size = -5",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.maxConnections, 2048);
         EXPECT_EQ(g.dnsCacheSize, 4096);
       },
       {"config: [General] max-connections = 'abc' must be a positive integer, keeping 2048",
        "config: [General] dns-cache-size = '-5' must be 0 (no cache) or a positive integer, keeping 4096"}},
      {"sizes read leading digits", "max-connections = 100x\ndns-cache-size = 1",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.maxConnections, 100);
         EXPECT_EQ(g.dnsCacheSize, 1);
       },
       {}},
      {"dns-cache-size 0 turns the cache off", "dns-cache-size = 0",
       [](const GeneralCfg& g) { EXPECT_EQ(g.dnsCacheSize, 0); }, {}},
      {"dns-cache-size without digits is no request for 0", "dns-cache-size = 100\ndns-cache-size = off",
       [](const GeneralCfg& g) { EXPECT_EQ(g.dnsCacheSize, 100); },
       {"config: [General] dns-cache-size = 'off' must be 0 (no cache) or a positive integer, keeping 100"}},
      {"ruleset interval clamped", "ruleset-update-interval = 30",
       [](const GeneralCfg& g) { EXPECT_EQ(g.rulesetUpdateInterval, 60u); },
       {"config: [General] ruleset-update-interval = 30 s is too frequent, clamped to 60 s (possibly using wrong "
        "unit: ms or min)"}},
      {"unknown and miscased keys", "Loglevel = debug",
       [](const GeneralCfg& g) { EXPECT_EQ(g.logLevel, LogLevel::Info); },
       {"config: [General] key 'Loglevel' not implemented, ignored"}},
      {"loglevel words", "loglevel = warn", [](const GeneralCfg& g) { EXPECT_EQ(g.logLevel, LogLevel::Warn); }, {}},
      {"unquoted vs verbatim", "geoip-db = \"/g.mmdb\"\nca-file = \"/ca.pem\"\ndns-listen = 127.0.0.1:5353",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.geoipDb, "/g.mmdb");
         EXPECT_EQ(g.caFile, "\"/ca.pem\"");  // stored as written
         EXPECT_EQ(g.dnsListen, "127.0.0.1:5353");
       },
       {}},
      {"lists and flags", "skip-proxy = 127.0.0.1, localhost\nsniff = false\nenable-ipv6 = 1\ntproxy-udp = 0",
       [](const GeneralCfg& g) {
         EXPECT_EQ(g.skipProxy, (std::vector<std::string>{"127.0.0.1", "localhost"}));
         EXPECT_FALSE(g.sniff);
         EXPECT_TRUE(g.enableIpv6);
         EXPECT_FALSE(g.tproxyUdp);
       },
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = parseCollecting(std::string("[General]\n") + tc.lines);
    tc.check(p.config.general);
    EXPECT_EQ(p.warnings, tc.warnings);
  }
}

}  // namespace
}  // namespace quor
