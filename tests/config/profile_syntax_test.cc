#include "config/profile_syntax.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <stdlib.h>

#include "config/parse_capture.h"
#include "config/profile_loader.h"

namespace quor {
namespace {

using test::collectWarnings;
using test::parseCollecting;

TEST(SplitProfileLines, ContinuationJoinsWithLeadingBlanksAndKeepsFirstNumber) {
  auto lines = splitProfileLines("[Rule]\nDOMAIN,a.test, \\\n  c\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].number, 2);
  EXPECT_EQ(lines[1].text, "DOMAIN,a.test,   c");
  EXPECT_EQ(lines[2].number, 4);  // the continued physical line still counts
  EXPECT_EQ(lines[2].text, "last");
}

TEST(SplitProfileLines, TrailingContinuationAndFinalNewline) {
  auto cont = splitProfileLines("a\nb \\");
  ASSERT_EQ(cont.size(), 2u);
  EXPECT_EQ(cont[1].text, "b ");
  auto nl = splitProfileLines("a\r\n");
  ASSERT_EQ(nl.size(), 2u);
  EXPECT_EQ(nl[0].text, "a");
  EXPECT_EQ(nl[1].text, "");
  // Only the three signature bytes are dropped, and only at the start.
  EXPECT_EQ(splitProfileLines("\xEF\xBB\xBFx")[0].text, "x");
  EXPECT_EQ(splitProfileLines("\xEF\xBB")[0].text, "\xEF\xBB");
}

// The same profile with a BOM, CRLF line ends and continuation lines gives
// the same record as the plain LF form.
TEST(ParseProfile, BomCrlfAndContinuationParseTheSame) {
  const std::string plain =
      "[General]\nloglevel = debug\nsocks-listen = 127.0.0.1:1080\ndns-server = 127.0.0.1, 127.0.0.2\n"
      "[Proxy]\np = ss, 127.0.0.1, 8388, cipher=aes-128-gcm, password=x\n"
      "[Rule]\nDOMAIN-SUFFIX,a.test,p\nFINAL,DIRECT\n";
  const std::string fancy =
      "\xEF\xBB\xBF[General]\r\nloglevel = debug\r\nsocks-listen = 127.0.0.1:1080\r\n"
      "dns-server = 127.0.0.1, \\\r\n127.0.0.2\r\n"
      "[Proxy]\r\np = ss, 127.0.0.1, \\\r\n8388, cipher=aes-128-gcm, password=x\r\n"
      "[Rule]\r\nDOMAIN-SUFFIX,a.test,p\r\nFINAL,DIRECT\r\n";
  auto a = parseCollecting(plain);
  auto b = parseCollecting(fancy);
  EXPECT_TRUE(a.warnings.empty());
  EXPECT_TRUE(b.warnings.empty());
  EXPECT_EQ(b.config.general.logLevel, LogLevel::Debug);
  EXPECT_EQ(a.config.general.socksListen, b.config.general.socksListen);
  EXPECT_EQ(a.config.general.dnsServer, b.config.general.dnsServer);
  ASSERT_EQ(b.config.proxies.size(), 1u);
  EXPECT_EQ(a.config.proxies[0].port, b.config.proxies[0].port);
  EXPECT_EQ(a.config.proxies[0].params, b.config.proxies[0].params);
  EXPECT_EQ(a.config.rules, b.config.rules);
  EXPECT_EQ(b.config.rules.size(), 2u);
}

struct ProfileCase {
  const char* name;
  const char* text;
  std::function<void(const Config&)> check;
};

TEST(ParseProfile, CommentsQuotesHeadsAndManagedConfig) {
  const ProfileCase cases[] = {
      {"quoted semicolon kept", "[General]\napi-secret = \"a;b\"",
       [](const Config& c) { EXPECT_EQ(c.general.apiSecret, "a;b"); }},
      {"unquoted semicolon cuts", "[General]\napi-secret = a;b",
       [](const Config& c) { EXPECT_EQ(c.general.apiSecret, "a"); }},
      {"hash cuts too", "[General]\napi-secret = a # note",
       [](const Config& c) { EXPECT_EQ(c.general.apiSecret, "a"); }},
      {"comment lines skipped", "[General]\n;api-secret = x\n#api-secret = y",
       [](const Config& c) { EXPECT_EQ(c.general.apiSecret, ""); }},
      {"managed-config first word only", "[Rule]\n#!MANAGED-CONFIG http://127.0.0.1/p.conf interval=60 strict=1",
       [](const Config& c) { EXPECT_EQ(c.general.managedConfig, "http://127.0.0.1/p.conf"); }},
      {"later managed-config key wins", "#!MANAGED-CONFIG http://127.0.0.1/a\n[General]\nmanaged-config = \"http://127.0.0.1/b\"",
       [](const Config& c) { EXPECT_EQ(c.general.managedConfig, "http://127.0.0.1/b"); }},
      {"blanks inside head", "[  General ]\nmode = global",
       [](const Config& c) { EXPECT_EQ(c.general.mode, GeneralCfg::kModeGlobal); }},
      {"head with inline comment", "[General] # main\nmode = direct",
       [](const Config& c) { EXPECT_EQ(c.general.mode, GeneralCfg::kModeDirect); }},
      {"lower-case head is unknown", "[general]\nmode = global",
       [](const Config& c) { EXPECT_EQ(c.general.mode, GeneralCfg::kModeRule); }},
      {"lines before first head ignored", "mode = global\n[General]",
       [](const Config& c) { EXPECT_EQ(c.general.mode, GeneralCfg::kModeRule); }},
      {"MITM head alone sets flag", "[MITM]",
       [](const Config& c) { EXPECT_TRUE(c.mitm.present); }},
      {"raw-line sections keep the trimmed line", "[URL Rewrite]\n  ^http://a.test/x http://127.0.0.1/y 302 ; c\n[Script]\ns = type=cron",
       [](const Config& c) {
         ASSERT_EQ(c.mitm.urlRewriteLines.size(), 1u);
         EXPECT_EQ(c.mitm.urlRewriteLines[0], "^http://a.test/x http://127.0.0.1/y 302");
         EXPECT_EQ(c.mitm.scriptLines, std::vector<std::string>{"s = type=cron"});
       }},
      {"override: second value of a key wins, no-'=' line dropped",
       "[Proxy Override]\n\"p\" = port=1, port=2, bare\nq = nothing here",
       [](const Config& c) {
         ASSERT_EQ(c.proxyOverrides.size(), 1u);
         EXPECT_EQ(c.proxyOverrides[0].first, "p");
         EXPECT_EQ(c.proxyOverrides[0].second.at("port"), "2");
         EXPECT_EQ(c.proxyOverrides[0].second.size(), 1u);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = parseCollecting(tc.text);
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    tc.check(p.config);
  }
}

TEST(ParseProfile, GeneralLineWithoutEqualsIsSilent) {
  auto p = parseCollecting("[General]\nmode global\n");
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.config.general.mode, GeneralCfg::kModeRule);
}

TEST(SplitList, Table) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", V{}},
      {"a,,b", V{"a", "", "b"}},
      {"a, \"b,c\" ,d", V{"a", "b,c", "d"}},
      {"a,b,", V{"a", "b"}},
      {"x=\"1,2\"", V{"x=\"1,2\""}},
      {" a ", V{"a"}},
      {"\"\"", V{}},  // an empty last item is dropped, also when it was quoted
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitList(in), want) << in;
}

TEST(ValueReaders, UnquoteAndTrim) {
  EXPECT_EQ(unquote("\"a\""), "a");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("\"a"), "\"a");
  EXPECT_EQ(trimSpace("\t\v a b\f\r\n"), "a b");
  EXPECT_EQ(keyBeforeEquals(" k = v=w"), "k");
  EXPECT_EQ(keyBeforeEquals("no equals"), "");
}

TEST(ValueReaders, ParseBool) {
  bool f = true;
  auto w = collectWarnings([&] { parseBool(f, "General", "sniff", "TRUE"); });
  EXPECT_TRUE(f);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "config: [General] sniff = 'TRUE' — this key is a boolean; only true/false (or 1/0) accepted; "
            "unrecognized value ignored, keeping default true. (If following another client's syntax: which DNS addresses "
            "to hijack is not a config key in quor; see docs/CONFIG.md)");
  w = collectWarnings([&] { parseBool(f, "General", "sniff", "0"); });
  EXPECT_FALSE(f);
  EXPECT_TRUE(w.empty());
}

TEST(ValueReaders, ParseInterval) {
  struct Case {
    const char* value;
    uint32_t want;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"30", 60, "config: [General] k = 30 s is too frequent, clamped to 60 s (possibly using wrong unit: ms or min)"},
      {"0", 0, nullptr},
      {"3600", 3600, nullptr},
      {"10m", 0, "config: [General] k = '10m' is not a positive integer in seconds (0 = no auto-refresh), ignored"},
      {"", 0, "config: [General] k = '' is not a positive integer in seconds (0 = no auto-refresh), ignored"},
      {"00", 0, "config: [General] k = '00' is not a positive integer in seconds (0 = no auto-refresh), ignored"},
      {"99999999999", 4294967295u, nullptr},
  };
  for (const auto& c : cases) {
    uint32_t got = 1;
    auto w = collectWarnings([&] { got = parseInterval("General", "k", c.value); });
    EXPECT_EQ(got, c.want) << c.value;
    if (c.warning) {
      ASSERT_EQ(w.size(), 1u) << c.value;
      EXPECT_EQ(w[0], c.warning);
    } else {
      EXPECT_TRUE(w.empty()) << c.value;
    }
  }
}

TEST(ValueReaders, ParseHostPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"[::1]:53", true, "[::1]", 53},
      {"127.0.0.1:1080", true, "127.0.0.1", 1080},
      {":53", true, "", 53},
      {"127.0.0.1:17083x", false, "", 0},
      {"127.0.0.1: 53", false, "", 0},
      {"127.0.0.1:+53", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:053", true, "127.0.0.1", 53},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"", false, "", 0},
      {"h:99999999999999999999999", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host = "unset";
    uint16_t port = 7;
    EXPECT_EQ(parseHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(host, "unset");  // outputs untouched on failure
      EXPECT_EQ(port, 7);
    }
  }
}

TEST(ConfigLocationText, Format) {
  ConfigLocation loc{"/m/a.sgmodule", 12, "Rule"};
  EXPECT_EQ(loc.toString(), "/m/a.sgmodule:12 [Rule]");
  EXPECT_EQ(locationMessage(loc, "bad"), "/m/a.sgmodule:12 [Rule] bad");
}

TEST(ReadProfileFile, ReadsFileAndRefusesMissingOrDirectory) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quor_cfg_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  auto file = dir / "p.conf";
  std::ofstream(file, std::ios::binary) << "[General]\r\nmax-connections = 7\r\n";
  auto ok = readProfileFile(file.string());
  ASSERT_TRUE(ok.hasValue());
  EXPECT_EQ(ok->general.maxConnections, 7);
  std::ofstream(dir / "empty.conf");
  auto empty = readProfileFile((dir / "empty.conf").string());
  ASSERT_TRUE(empty.hasValue());  // an empty profile is all defaults, not an error
  EXPECT_EQ(empty->general.maxConnections, 2048);
  EXPECT_EQ(readProfileFile((dir / "missing.conf").string()).error(), Error::Config);
  EXPECT_EQ(readProfileFile(dir.string()).error(), Error::Config);
  std::filesystem::remove_all(dir);
}

TEST(ConfigDefaults, RecordDefaults) {
  Config c;
  EXPECT_EQ(c.general.logLevel, LogLevel::Info);
  EXPECT_EQ(c.general.maxConnections, 2048);
  EXPECT_EQ(c.general.dnsCacheSize, 4096);
  EXPECT_TRUE(c.general.sniff && c.general.unifiedDelay && c.general.tproxyUdp && c.general.ssUdp);
  EXPECT_EQ(c.general.mode, GeneralCfg::kModeRule);
  EXPECT_EQ(c.general.blockQuic, GeneralCfg::kBlockQuicAuto);
  EXPECT_EQ(c.general.allowLan, GeneralCfg::kAllowLanUnset);
  EXPECT_TRUE(c.general.socksListen.empty() && c.general.httpListen.empty() && c.general.mixedListen.empty());
  EXPECT_TRUE(c.general.proxyTestUrl.ends_with("/generate_204") && c.general.proxyTestUrl.starts_with("http://"));
  EXPECT_TRUE(c.general.internetTestUrl.ends_with("/generate_204"));
  EXPECT_NE(c.general.proxyTestUrl, c.general.internetTestUrl);
  EXPECT_FALSE(c.tun.enable);
  EXPECT_EQ(c.tun.address, "172.19.0.1/24");
  EXPECT_EQ(c.tun.address6, "fd19::1/64");
  EXPECT_EQ(c.tun.dns, "172.19.0.2");
  EXPECT_EQ(c.tun.dns6, "fd19::2");
  EXPECT_EQ(c.tun.fakeIpRange, "198.18.0.0/15");
  EXPECT_EQ(c.tun.bindInterface, "auto");
  EXPECT_EQ(c.tun.ipv6, "block");
  EXPECT_EQ(c.tun.mtu, 1500);
  EXPECT_FALSE(c.divert.enable);
  EXPECT_TRUE(c.divert.hijackDns && c.divert.udp && c.divert.firewallRule);
  EXPECT_EQ(c.divert.redirectPort, 0);
  EXPECT_EQ(c.divert.ipv6, "block");
  EXPECT_FALSE(c.mitm.present || c.mitm.skipServerCertVerify);
  EXPECT_TRUE(c.mitm.autoSkipPinned);
  EXPECT_TRUE(c.proxies.empty() && c.proxyGroups.empty() && c.rules.empty());
}

}  // namespace
}  // namespace quor
