#include "config/dns_upstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/dns_rule_check.h"
#include "config/module_merge.h"
#include "config/profile_loader.h"
#include "core/config_diagnostics.h"

namespace quor {
namespace {

using Strings = std::vector<std::string>;

const std::string kNotIp =
    " is not an IP (UDP/TCP upstreams require a plain IP, e.g. 223.5.5.5 or tcp://223.5.5.5; "
    "for encrypted DNS use an https:// DoH URL), skipped";

struct Built {
  DnsUpstreams up;
  Strings warnings;
};

Built build(const Strings& items, const Config& cfg = Config()) {
  ConfigDiagnostics diag;
  Built b{buildDnsUpstreams(items, cfg, "dns-server"), {}};
  for (auto& e : diag.entries) {
    EXPECT_EQ(e.level, LogLevel::Warn);
    b.warnings.push_back(e.message);
  }
  return b;
}

TEST(DnsUpstreams, EveryPrefixAndBadEntries) {
  struct Case {
    Strings items;
    std::vector<Endpoint> udp, tcp;
    Strings doh;
    bool system;
    Strings warnings;
  } cases[] = {
      {{"system"}, {}, {}, {}, true, {}},
      {{"127.0.0.1", "udp://127.0.0.2:5353"},
       {Endpoint::fromIp("127.0.0.1", 53, false), Endpoint::fromIp("127.0.0.2", 5353, false)}, {}, {}, false, {}},
      {{"tcp://127.0.0.1", "tcp://127.0.0.1:53"}, {},
       {Endpoint::fromIp("127.0.0.1", 53, false), Endpoint::fromIp("127.0.0.1", 53, false)}, {}, false, {}},
      {{"::1", "tcp://::1"}, {Endpoint::fromIp("::1", 53, true)}, {Endpoint::fromIp("::1", 53, true)}, {}, false, {}},
      {{"[::1]:53"}, {}, {}, {}, false, {"dns-server '[::1]:53'" + kNotIp}},
      {{"dns.example", "tcp://dns.example:53", "udp://", "127.0.0.1:0", "127.0.0.1:65536"}, {}, {}, {}, false,
       {"dns-server 'dns.example'" + kNotIp, "dns-server 'tcp://dns.example:53'" + kNotIp,
        "dns-server 'udp://'" + kNotIp, "dns-server '127.0.0.1:0'" + kNotIp, "dns-server '127.0.0.1:65536'" + kNotIp}},
      {{"https://dns.example/dns-query", "http://127.0.0.1/dns-query", "https://127.0.0.1/q"}, {}, {},
       {"https://dns.example/dns-query", "https://127.0.0.1/q"}, false,
       {"DoH upstream 'http://127.0.0.1/dns-query' uses a different scheme from 'https://dns.example/dns-query', skipped"}},
      {{"http://127.0.0.1/q", "https://127.0.0.1/q"}, {}, {}, {"http://127.0.0.1/q"}, false,
       {"DoH upstream 'https://127.0.0.1/q' uses a different scheme from 'http://127.0.0.1/q', skipped"}},
      {{"tls://127.0.0.1", "quic://127.0.0.1", "h3://127.0.0.1/q", "HTTPS://127.0.0.1/q", "System"}, {}, {}, {}, false,
       {"DNS upstream 'tls://127.0.0.1': DoT / DoQ / DoH3 are not supported yet (use https:// DoH), skipped",
        "DNS upstream 'quic://127.0.0.1': DoT / DoQ / DoH3 are not supported yet (use https:// DoH), skipped",
        "DNS upstream 'h3://127.0.0.1/q': DoT / DoQ / DoH3 are not supported yet (use https:// DoH), skipped",
        "dns-server 'HTTPS://127.0.0.1/q'" + kNotIp, "dns-server 'System'" + kNotIp}},
  };
  for (const auto& c : cases) {
    Built b = build(c.items);
    std::string what = c.items.front();
    EXPECT_EQ(b.up.udpServers, c.udp) << what;
    EXPECT_EQ(b.up.tcpServers, c.tcp) << what;
    EXPECT_EQ(b.up.dohUrls, c.doh) << what;
    EXPECT_EQ(b.up.useSystem, c.system) << what;
    EXPECT_EQ(b.warnings, c.warnings) << what;
    EXPECT_EQ(b.up.configured(), !c.udp.empty() || !c.tcp.empty() || !c.doh.empty() || c.system) << what;
  }
}

TEST(DnsUpstreams, GeneralSettingsAndLabel) {
  Config cfg;
  cfg.general.enableIpv6 = true;
  cfg.general.dnsCacheSize = 77;
  ConfigDiagnostics diag;
  DnsUpstreams up = buildDnsUpstreams({"bad"}, cfg, "[DNS Server] grp");
  EXPECT_TRUE(up.ipv6);
  EXPECT_EQ(up.cacheSize, 77u);
  EXPECT_EQ(up.timeoutMs, 3000u);
  EXPECT_EQ(up.rounds, 2u);
  EXPECT_FALSE(up.configured());
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "[DNS Server] grp 'bad'" + kNotIp);
  EXPECT_EQ(urlScheme("https://a/b"), "https");
  EXPECT_EQ(urlScheme("plain"), "plain");
}

TEST(DnsUpstreams, TakeViaOption) {
  std::string via = "keep";
  EXPECT_EQ(takeViaOption({"127.0.0.1"}, via), Strings{"127.0.0.1"});
  EXPECT_EQ(via, "keep");
  EXPECT_EQ(takeViaOption({"127.0.0.1", "via=Proxy", "via="}, via), Strings{"127.0.0.1"});
  EXPECT_EQ(via, "");
  EXPECT_EQ(takeViaOption({"via=A", "tcp://127.0.0.1", "via=B"}, via), Strings{"tcp://127.0.0.1"});
  EXPECT_EQ(via, "B");
}

}  // namespace
}  // namespace quor
