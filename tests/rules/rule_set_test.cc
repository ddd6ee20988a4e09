// Rule-set files: line handling, flags, the kinds a set understands, and the
// index agreeing with a plain line-by-line reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/ip_addr.h"
#include "core/ip_prefix.h"
#include "rules/rule_set.h"
#include "support/command_output.h"
#include "support/log_capture.h"

namespace quor {
namespace {

RuleSet fromText(const std::string& text) {
  RuleSet s;
  s.loadText("test", text);
  return s;
}

bool hostMatches(const RuleSet& s, const std::string& host) { return s.match(Endpoint::fromHost(host, 443), {}, 0); }
bool ipMatches(const RuleSet& s, const std::string& ip) {
  return s.match(Endpoint::fromIp(ip, 443, ip.find(':') != std::string::npos), {}, 0);
}

TEST(RuleSetFile, CommentsBlankLinesAndBadEntries) {
  test::TempDir dir;
  std::string path = dir.file("mixed.list");
  std::ofstream(path) << "# heading\r\n"
                         "\r\n"
                         "   ; indented comment\n"
                         "\t\n"
                         "DOMAIN , Exact.Test \r\n"
                         "domain-suffix,suffix.test,extra\n"
                         "GEOIP,CN\n"
                         "DEST-PORT,443\n"
                         "IP-CIDR,not-a-prefix\n"
                         "DOMAIN,\n"
                         "ip-cidr,10.0.0.0/8,No-Resolve\n"
                         "IP-ASN,AS0\n"
                         ".dot.test\n"
                         "+.plus.test\n"
                         "bare.test";  // no final line feed
  RuleSet s;
  test::LogCapture log;
  ASSERT_TRUE(s.openFile(path));
  EXPECT_EQ(s.lineCount(), 11u);
  // GEOIP, DEST-PORT, the bad prefix, the empty DOMAIN and AS0: one warning for all.
  EXPECT_EQ(s.invalidLines(), 5u);
  EXPECT_EQ(log.count("will never match"), 1u);
  EXPECT_TRUE(log.has("[ruleset] " + path + ": 5 of 11 lines are invalid or of a type rule sets do not support, "
                      "and will never match (first at line 7: 'GEOIP,CN')"));
  EXPECT_EQ(s.name(), path);
  EXPECT_TRUE(s.needsDns());  // from the unparsable IP-CIDR line
  EXPECT_FALSE(s.hasAsnLines());
  EXPECT_FALSE(s.hasProcessLines());

  EXPECT_TRUE(hostMatches(s, "exact.TEST"));
  EXPECT_FALSE(hostMatches(s, "a.exact.test"));
  EXPECT_TRUE(hostMatches(s, "a.Suffix.test"));
  EXPECT_TRUE(hostMatches(s, "dot.test"));
  EXPECT_TRUE(hostMatches(s, "x.y.DOT.test"));
  EXPECT_FALSE(hostMatches(s, "baddot.test"));
  EXPECT_TRUE(hostMatches(s, "plus.test"));
  EXPECT_TRUE(hostMatches(s, "a.plus.test"));
  EXPECT_TRUE(hostMatches(s, "BARE.test"));
  EXPECT_FALSE(hostMatches(s, "a.bare.test"));
  EXPECT_TRUE(ipMatches(s, "10.9.8.7"));
  EXPECT_FALSE(ipMatches(s, "11.0.0.1"));
  EXPECT_FALSE(hostMatches(s, "CN"));
  EXPECT_FALSE(s.match(Endpoint::fromHost("x.test", 443), {}, 0));
}

TEST(RuleSetFile, BodiesThatAreNoRuleList) {
  struct Case {
    std::string text;
    bool notText;
    uint64_t valid;
  } cases[] = {
      {"DOMAIN,a.test\n.b.test\nIP-CIDR6,::1/128\nIP-ASN,AS13335\n", false, 4},
      {"IP-CIDR,999.1.1.1/99\nIP-CIDR6,zz::/200\nIP-ASN,ASx\n", false, 0},
      {"<html>\n<body>login</body>\n</html>\n", false, 0},
      {"DOMAIN-SUFFIX,\xe4\xbe\x8b\xe5\xad\x90.test\nbücher.test\n", false, 2},  // UTF-8 names
      {std::string(4096, '\0'), true, 0},
      {"DOMAIN,a.test\n\x01\x02\x03\n", true, 1},
      {"DOMAIN,caf\xe9.test\n", true, 1},  // Latin-1, not UTF-8
  };
  for (const auto& c : cases) {
    RuleSet s = fromText(c.text);
    EXPECT_EQ(s.notText(), c.notText) << c.text;
    EXPECT_EQ(s.validLines(), c.valid) << c.text;
  }
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  EXPECT_TRUE(fromText(noise).notText());
}

TEST(RuleSetFile, UnparsableIpLineStillAsksForDns) {
  // An IP line counts for lookups whether or not its value parses.
  RuleSet s = fromText("IP-CIDR,garbage\nDOMAIN,a.test\n");
  EXPECT_TRUE(s.needsDns());
  EXPECT_FALSE(ipMatches(s, "1.2.3.4"));
  RuleSet quiet = fromText("ip-cidr,10.0.0.0/8,No-Resolve\n");
  EXPECT_FALSE(quiet.needsDns());
  EXPECT_TRUE(ipMatches(quiet, "10.0.0.1"));
}

TEST(RuleSetFile, OnlyCommentsAndMissingFiles) {
  RuleSet s = fromText("# a\n\n;b\n");
  EXPECT_EQ(s.lineCount(), 0u);
  EXPECT_FALSE(s.needsDns());
  EXPECT_FALSE(hostMatches(s, "a"));

  ConfigDiagnostics diag;
  RuleSet missing;
  EXPECT_FALSE(missing.openFile("/nonexistent/dir/none.list"));
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "[file] open failed: /nonexistent/dir/none.list");
  test::TempDir dir;
  std::ofstream(dir.file("empty.list")).flush();
  EXPECT_FALSE(missing.openFile(dir.file("empty.list")));
  // Neither a FIFO (whose open would wait for a writer) nor a file over the
  // limit is read; the sparse one is refused by its size.
  const std::string fifo = dir.file("pipe.list"), huge = dir.file("huge.list");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(huge) << "DOMAIN,a.com\n";
  ASSERT_EQ(::truncate(huge.c_str(), off_t(kMaxRuleSetFileBytes) + 1), 0);
  diag.entries.clear();
  EXPECT_FALSE(missing.openFile(fifo));
  EXPECT_FALSE(missing.openFile(huge));
  ASSERT_EQ(diag.entries.size(), 2u);
  EXPECT_EQ(diag.entries[0].message, "[file] " + fifo + " is not a regular file, not read");
  EXPECT_EQ(diag.entries[1].message, "[file] " + huge + " is larger than 67108864 bytes, not read");
}

TEST(RuleSetFile, FileChangedAfterLoadDoesNotAffectTheSet) {
  test::TempDir dir;
  std::string path = dir.file("live.list");
  std::ofstream(path) << "DOMAIN-SUFFIX,live.test\n";
  RuleSet s;
  ASSERT_TRUE(s.openFile(path));
  // Another program truncates the file in place: the loaded copy stays usable.
  std::ofstream(path, std::ios::trunc).flush();
  EXPECT_TRUE(hostMatches(s, "a.live.test"));
}

TEST(RuleSetMatch, ProcessAsnAndAgentLines) {
  RuleSet s = fromText(
      "PROCESS-NAME,Telegram.exe\n"
      "PROCESS-PATH,C:\\Apps\\tool.exe\n"
      "PROCESS-NAME-WILDCARD,fire*\n"
      "PROCESS-PATH-WILDCARD,/opt/*/bin/*\n"
      "IP-ASN,AS13335\n"
      "IP-ASN,as64500,no-resolve\n"
      "USER-AGENT,Quor*\n"
      "DOMAIN-REGEX,.*\n");
  EXPECT_TRUE(s.hasProcessLines());
  EXPECT_TRUE(s.hasAsnLines());
  EXPECT_TRUE(s.asnNeedsDns());
  EXPECT_FALSE(s.needsDns());

  auto proc = [&](const char* name, const char* path) {
    ProcessCtx c;
    c.processKnown = true;
    c.processName = name;
    c.processPath = path;
    return s.match(Endpoint::fromHost("a.test", 1), c, 0);
  };
  EXPECT_TRUE(proc("telegram", ""));
  EXPECT_TRUE(proc("TELEGRAM.EXE", ""));
  EXPECT_FALSE(proc("telegram.ex", ""));
  EXPECT_TRUE(proc("", "c:/apps/TOOL.exe"));
  EXPECT_FALSE(proc("", "c:/apps/tool.exe2"));
  EXPECT_TRUE(proc("Firefox", ""));
  EXPECT_TRUE(proc("", "/opt/x/bin/run"));
  EXPECT_FALSE(proc("", "/usr/bin/run"));

  Endpoint addr = Endpoint::fromIp("1.1.1.1", 443, false);
  EXPECT_TRUE(s.match(addr, {}, 13335));
  EXPECT_TRUE(s.match(addr, {}, 64500));
  EXPECT_FALSE(s.match(addr, {}, 1));
  EXPECT_FALSE(s.match(addr, {}, 0));

  ProcessCtx http;
  http.hasHttp = true;
  http.userAgent = "quor/1.0";
  EXPECT_TRUE(s.match(Endpoint::fromHost("a.test", 443), http, 0));
  // A regex line is counted but never matches.
  EXPECT_EQ(s.lineCount(), 8u);
  // No host, address or process: nothing is looked at.
  EXPECT_FALSE(s.match(Endpoint{}, http, 13335));
}

TEST(RuleSetMatch, BuiltinLan) {
  RuleSet s;
  EXPECT_FALSE(s.openBuiltin("LANX"));
  ASSERT_TRUE(s.openBuiltin("lAn"));
  EXPECT_EQ(s.name(), "LAN");
  EXPECT_EQ(s.lineCount(), 14u);
  EXPECT_EQ(s.size(), 283u);
  EXPECT_TRUE(s.needsDns());
  for (const char* ip : {"10.0.0.1", "100.127.255.255", "172.31.0.1", "192.168.255.255", "239.1.1.1", "::1",
                         "fd00::1", "febf::1", "0.1.2.3"})
    EXPECT_TRUE(ipMatches(s, ip)) << ip;
  for (const char* ip : {"100.128.0.0", "172.32.0.1", "8.8.8.8", "::2", "fec0::1", "240.0.0.1"})
    EXPECT_FALSE(ipMatches(s, ip)) << ip;
  EXPECT_TRUE(hostMatches(s, "nas.local"));
  EXPECT_FALSE(hostMatches(s, "local.test"));
}

// A reading of the list format one line at a time, as the index must answer.
bool referenceHostMatch(const std::vector<std::string>& lines, const std::string& hostIn) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string host = lower(hostIn);
  auto suffix = [&](const std::string& v) {
    return host.size() >= v.size() && host.compare(host.size() - v.size(), v.size(), v) == 0 &&
           (host.size() == v.size() || host[host.size() - v.size() - 1] == '.');
  };
  for (const std::string& raw : lines) {
    std::string l = lower(raw);
    size_t c = l.find(',');
    if (c == std::string::npos) {
      if (l[0] == '.' ? suffix(l.substr(1)) : (l.rfind("+.", 0) == 0 && l.size() > 2) ? suffix(l.substr(2)) : l == host)
        return true;
      continue;
    }
    std::string type = l.substr(0, c), v = l.substr(c + 1);
    if (v.empty()) continue;
    if ((type == "domain" && v == host) || (type == "domain-suffix" && suffix(v)) ||
        (type == "domain-keyword" && host.find(v) != std::string::npos))
      return true;
  }
  return false;
}

TEST(RuleSetIndex, AgreesWithLineByLineReading) {
  std::mt19937 rng(7);
  const char alpha[] = "abcd.";
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(alpha[rng() % 5]);
    return s;
  };
  // Short names over a tiny alphabet make overlapping keywords and suffixes
  // common, which is where an automaton or a label walk goes wrong.
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    static const char* kinds[] = {"DOMAIN,", "DOMAIN-SUFFIX,", "DOMAIN-KEYWORD,", "", ".", "+."};
    int kind = rng() % 6;
    std::string l = std::string(kinds[kind]) + word(kind == 2 ? 3 + rng() % 4 : 1 + rng() % 5);
    if (rng() % 5 == 0) l[l.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(l.back())));
    lines.push_back(l);
    text += l + "\n";
  }
  RuleSet s = fromText(text);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string host = word(1 + rng() % 10);
    if (rng() % 3 == 0) host[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(host[0])));
    bool want = referenceHostMatch(lines, host);
    hits += want;
    ASSERT_EQ(hostMatches(s, host), want) << host;
  }
  EXPECT_GT(hits, 1000);
  EXPECT_LT(hits, 19000);
}

TEST(RuleSetIndex, KeywordsOfEveryLength) {
  std::mt19937 rng(5);
  const char alpha[] = "abcdefg.";
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(alpha[rng() % 8]);
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 4; ++i) {
      lines.push_back("DOMAIN-KEYWORD," + word(1 + (round + i) % 6 + (i == 3 ? 2 : 0)));
      text += lines.back() + "\n";
    }
    RuleSet s = fromText(text);
    for (int i = 0; i < 500; ++i) {
      std::string host = word(rng() % 12);
      ASSERT_EQ(hostMatches(s, host), referenceHostMatch(lines, host)) << text << host;
    }
  }
}

TEST(RuleSetIndex, RealListMatchesItsOwnEntries) {
  std::string path = "/work/shared/data/rulesets/direct.list";
  if (!std::ifstream(path)) GTEST_SKIP() << "no " << path;
  RuleSet s;
  ASSERT_TRUE(s.openFile(path));
  EXPECT_GT(s.lineCount(), 100000u);
  std::ifstream in(path);
  std::string line;
  int checked = 0;
  while (std::getline(in, line) && checked < 2000) {
    if (line.rfind("DOMAIN-SUFFIX,", 0) == 0) {
      std::string v = line.substr(14);
      ASSERT_TRUE(hostMatches(s, "sub." + v)) << v;
      ++checked;
    } else if (line.rfind("DOMAIN,", 0) == 0) {
      ASSERT_TRUE(hostMatches(s, line.substr(7))) << line;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_FALSE(hostMatches(s, "no-such-name.invalid"));
}

TEST(RuleSetIndex, AddressesAgreeWithPrefixContains) {
  // Dense, overlapping prefixes inside a few /8s, enough of them to use the
  // bucketed search, checked against IpPrefix::contains one by one.
  std::mt19937 rng(11);
  auto v4 = [&] {
    uint32_t a = (uint32_t[]){10u, 100u, 203u}[rng() % 3] << 24 | (rng() & 0x00FFFFFF);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
  };
  auto v6 = [&] {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x", unsigned(rng() % 4), unsigned(rng() & 0xffff),
                  unsigned(rng() & 0xffff));
    return std::string(buf);
  };
  std::vector<IpPrefix> prefixes;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    bool six = i % 10 == 0;
    std::string p = six ? v6() + "/" + std::to_string(34 + rng() % 95) : v4() + "/" + std::to_string(14 + rng() % 19);
    IpPrefix parsed;
    ASSERT_TRUE(IpPrefix::parse(p, parsed)) << p;
    prefixes.push_back(parsed);
    text += (six ? "IP-CIDR6," : "IP-CIDR,") + p + "\n";
  }
  RuleSet s = fromText(text);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string ip = i % 10 == 0 ? v6() : v4();
    uint8_t addr[16];
    bool isV6 = false;
    ASSERT_TRUE(parseIp(ip, addr, isV6));
    bool want = false;
    for (const auto& p : prefixes) want = want || p.contains(addr, isV6);
    hits += want;
    ASSERT_EQ(ipMatches(s, ip), want) << ip;
  }
  EXPECT_GT(hits, 500);
  EXPECT_LT(hits, 19500);
}

TEST(RuleSetIndex, PrefixesOfEveryLength) {
  std::string text;
  for (int len = 0; len <= 32; len += 8) text += "IP-CIDR,100." + std::to_string(len) + ".0.0/" + std::to_string(len == 0 ? 0 : len) + "\n";
  text += "IP-CIDR,203.0.113.7/32\nIP-CIDR6,2001:db8:ab00::/40\nIP-CIDR6,::/0,no-resolve\n";
  RuleSet s = fromText(text);
  // 100.0.0.0/0 covers every IPv4 address; ::/0 every IPv6 address.
  EXPECT_TRUE(ipMatches(s, "1.2.3.4"));
  EXPECT_TRUE(ipMatches(s, "fe80::1"));
  RuleSet t = fromText("IP-CIDR,203.0.113.7/32\nIP-CIDR6,2001:db8:ab00::/40\nIP-CIDR,192.168.0.0/23\n");
  EXPECT_TRUE(ipMatches(t, "203.0.113.7"));
  EXPECT_FALSE(ipMatches(t, "203.0.113.6"));
  EXPECT_TRUE(ipMatches(t, "2001:db8:abff:ffff::1"));
  EXPECT_FALSE(ipMatches(t, "2001:db8:ac00::"));
  EXPECT_TRUE(ipMatches(t, "192.168.1.255"));
  EXPECT_FALSE(ipMatches(t, "192.168.2.0"));
  EXPECT_FALSE(ipMatches(t, "::ffff:203.0.113.7"));
}

}  // namespace
}  // namespace quor
