#include "subscription/subscription_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "core/encoding.h"
#include "core/file_util.h"
#include "support/log_capture.h"

namespace quor::subscription {
namespace {

TEST(SubscriptionImport, FormatDetection) {
  const std::vector<std::pair<std::string, SubFormat>> cases = {
      {"port: 1\nproxies:\n  - {type: ss}\n", SubFormat::ClashYaml},
      {"port: 1\n  proxies:\n  - {type: ss}\n", SubFormat::None},
      {"\"proxies\": [{\"type\": \"ss\"}]\n", SubFormat::ClashYaml},
      {"HK = vless, h, 443, uuid=x, path=ws://y\n", SubFormat::ProxyLines},
      {"HK = nothing, h, 443\n", SubFormat::None},
      {"trojan://pw@h:443\n", SubFormat::PlainLinks},
      {"<html><body>login: http://panel</body></html>", SubFormat::PlainLinks},
      {base64Encode(std::string_view("trojan://pw@h:443\n")), SubFormat::Base64Links},
      {base64Encode(std::string_view("proxies:\n  - {type: ss}\n")), SubFormat::None},
      {"  \r\n\t", SubFormat::None},
      {"{\"error\": \"expired\"}", SubFormat::None},
  };
  for (const auto& [body, format] : cases) EXPECT_EQ(detectSubFormat(body), format) << body;
}

TEST(SubscriptionImport, Base64YamlIsReadAsYamlAndProxyLinesKeepBuildableTypes) {
  ImportReport report;
  auto e = importSubscription(
      base64Encode(std::string_view("proxies:\n  - {name: A, type: trojan, server: a, port: 443, password: x}\n"
                                    "# trojan://pw@b:443\n")),
      report);
  EXPECT_EQ(report.format, SubFormat::Base64Links);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "A");

  ImportReport lines;
  auto p = importSubscription("A = trojan, a.example, 443, password=x\nB = vmess, b, 443, username=u\n"
                              "C = masque, c, 443, password=t\n",
                              lines);
  EXPECT_EQ(lines.format, SubFormat::ProxyLines);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].name, "A");
  EXPECT_EQ(p[0].params.at("password"), "x");
  EXPECT_EQ(p[1].type, "masque");
  EXPECT_EQ(lines.total, 3u);
  EXPECT_EQ(lines.skipped["vmess"], 1u);
}

// A pin travels with the line: the builder checks it, or refuses the entry
// when its type cannot, as for a line of the profile.
TEST(SubscriptionImport, ProxyLinesKeepTheirPinForTheBuilder) {
  for (const char* line : {"A = trojan, a, 443, password=x, pin-sha256=ab",
                           "A = hy2, a, 443, password=x, server-cert-fingerprint-sha256=ab"}) {
    SCOPED_TRACE(line);
    ImportReport report;
    auto entries = importProfileProxyLines(std::string(line) + "\n", report);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_TRUE(entries[0].params.count("pin-sha256") || entries[0].params.count("server-cert-fingerprint-sha256"));
  }
}

TEST(SubscriptionImport, IngestTagsRenamesReportsAndWarnsAboutUncheckedCertificates) {
  Config cfg;
  cfg.proxies.push_back(OutboundCfg{"HK", "direct", "", 0, {}, "", {}});
  cfg.proxies.push_back(OutboundCfg{"HK #2 #1", "direct", "", 0, {}, "", {}});
  const std::string source = "https://user:secret@panel.example:8443/api/sub?token=abcdef";
  const std::string body =
      "proxies:\n"
      "  - {name: HK, type: trojan, server: a, port: 443, password: x}\n"
      "  - {name: HK, type: trojan, server: b, port: 443, password: x, skip-cert-verify: true}\n"
      "  - {name: V1, type: vmess, server: v, port: 1}\n"
      "  - {name: V2, type: vmess, server: v, port: 1}\n"
      "  - {name: \"HK #2\", type: trojan, server: c, port: 443, password: x}\n";
  test::LogCapture log;
  EXPECT_EQ(ingestSubscriptionBody(cfg, source, body, false), 3u);
  ASSERT_EQ(cfg.proxies.size(), 5u);
  EXPECT_EQ(cfg.proxies[2].name, "HK #2");
  EXPECT_EQ(cfg.proxies[3].name, "HK #3");
  EXPECT_EQ(cfg.proxies[4].name, "HK #2 #2");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(cfg.proxies[i].provider, source);
  EXPECT_TRUE(log.has("[subscription] 'https://panel.example:8443' → Clash YAML: 5 total, 3 accepted, skipped 2 "
                      "(vmess×2, these types/formats are not yet supported), 3 renamed due to conflict"));
  EXPECT_EQ(log.count("turns certificate verification off"), 1u);
  EXPECT_TRUE(log.has("'HK #3' turns certificate verification off"));
  for (const auto& l : log.lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("abcdef"), std::string::npos) << l;
  }

  test::LogCapture log2;
  EXPECT_EQ(ingestSubscriptionBody(cfg, source, "<html>please log in</html>", true), 0u);
  EXPECT_EQ(cfg.proxies.size(), 5u);
  EXPECT_TRUE(log2.has("'https://panel.example:8443' body format not recognized"));
}

// A chained entry keeps its chain into its own list, through a rename too,
// and one whose chain leads to no node is dropped, never dialed directly.
TEST(SubscriptionImport, ChainsFollowTheirNodeOrCostTheEntry) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::pair<std::string, std::string>> chains;  // accepted entry -> its chain ("" none)
    std::unordered_map<std::string, uint64_t> skipped;
  };
  auto yaml = [](std::string_view name, std::string_view dialer, std::string_view type = "trojan") {
    std::string item = "  - {name: " + std::string(name) + ", type: " + std::string(type) +
                       ", server: s, port: 443, password: x";
    if (!dialer.empty()) item += ", dialer-proxy: " + std::string(dialer);
    return item + "}\n";
  };
  const Case cases[] = {
      {"into its own list", "proxies:\n" + yaml("A", "B") + yaml("B", ""), {{"A", "B"}, {"B", ""}}, {}},
      {"its node renamed", "proxies:\n" + yaml("A", "Home") + yaml("Home", ""),
       {{"A", "Home #2"}, {"Home #2", ""}}, {}},
      {"a node or group the profile has", "proxies:\n" + yaml("A", "Group") + yaml("C", "Own"),
       {{"A", "Group"}, {"C", "Own"}}, {}},
      {"the built-in DIRECT", "proxies:\n" + yaml("A", "DIRECT"), {{"A", "DIRECT"}}, {}},
      {"a missing node, and one chained to it", "proxies:\n" + yaml("A", "Nowhere") + yaml("B", "A") + yaml("C", ""),
       {{"C", ""}},
       {{"trojan(前置代理不存在)", 1}, {"trojan(前置代理不可用)", 1}}},
      {"a node the reader refused", "proxies:\n" + yaml("A", "V") + yaml("V", "", "vmess"), {},
       {{"vmess", 1}, {"trojan(前置代理不存在)", 1}}},
      {"a loop", "proxies:\n" + yaml("A", "B") + yaml("B", "A") + yaml("C", "A"), {},
       {{"trojan(前置代理成环)", 2}, {"trojan(前置代理不可用)", 1}}},
      {"profile lines", "A = trojan, a, 443, password=x, dialer-proxy=Home\nHome = trojan, h, 443, password=x\n",
       {{"A", "Home #2"}, {"Home #2", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg;
    cfg.proxies.push_back(OutboundCfg{"Home", "direct", "", 0, {}, "", {}});
    cfg.proxies.push_back(OutboundCfg{"Own", "direct", "", 0, {}, "", {}});
    cfg.proxyGroups.push_back(ProxyGroupCfg{"Group", "select", {"Home"}, {}, {}, {}});
    test::LogCapture log;
    ingestSubscriptionBody(cfg, "https://panel.example/sub", c.body, false);
    std::vector<std::pair<std::string, std::string>> chains;
    for (size_t i = 2; i < cfg.proxies.size(); ++i) {
      const OutboundCfg& e = cfg.proxies[i];
      std::string chain;
      for (const char* key : {"underlying-proxy", "dialer-proxy"})
        if (auto it = e.params.find(key); it != e.params.end() && chain.empty()) chain = it->second;
      chains.emplace_back(e.name, chain);
    }
    EXPECT_EQ(chains, c.chains);
    uint64_t dropped = 0;
    for (const auto& [reason, n] : c.skipped) {
      EXPECT_TRUE(log.has(reason + "×" + std::to_string(n))) << reason;
      if (reason != "vmess") dropped += n;
    }
    EXPECT_EQ(log.count("leads to no usable node: skipped, not dialed directly"), dropped ? 1u : 0u);
  }
}

TEST(SubscriptionImport, OneNameManyTimesIsNumberedInOnePassAndTheListIsBounded) {
  Config cfg;
  cfg.proxies.push_back(OutboundCfg{"n", "direct", "", 0, {}, "", {}});
  cfg.proxies.push_back(OutboundCfg{"n #3", "direct", "", 0, {}, "", {}});
  std::string body;
  for (size_t i = 0; i < kMaxSubscriptionEntries + 2000; ++i) body += "trojan://pw@h" + std::to_string(i) + ":443#n\n";
  test::LogCapture log;
  EXPECT_EQ(ingestSubscriptionBody(cfg, "https://panel.example/sub", body, false), kMaxSubscriptionEntries);
  ASSERT_EQ(cfg.proxies.size(), 2 + kMaxSubscriptionEntries);
  EXPECT_EQ(cfg.proxies[2].name, "n #2");
  EXPECT_EQ(cfg.proxies[3].name, "n #4");
  EXPECT_EQ(cfg.proxies.back().name, "n #" + std::to_string(kMaxSubscriptionEntries + 2));  // #3 was taken
  EXPECT_EQ(cfg.proxies.back().server, "h" + std::to_string(kMaxSubscriptionEntries - 1));
  EXPECT_TRUE(log.has(fmt::format("'https://panel.example' lists more than {} entries; only the first {} are used",
                                  kMaxSubscriptionEntries, kMaxSubscriptionEntries)));
}

// Each format stops at the bound while it reads, so a body of countless tiny
// entries never builds more; a refused entry takes no room.
TEST(SubscriptionImport, EveryFormatStopsReadingAtTheEntryBound) {
  using Line = std::string (*)(size_t);
  const std::vector<std::tuple<const char*, std::string, Line, bool>> formats = {
      {"plain links", "vmess://x\n", [](size_t i) { return "trojan://pw@h" + std::to_string(i) + ":443\n"; }, false},
      {"base64 links", "vmess://x\n", [](size_t i) { return "trojan://pw@h" + std::to_string(i) + ":443\n"; }, true},
      {"yaml", "proxies:\n  - {name: v, type: vmess, server: v, port: 1}\n",
       [](size_t i) { return "  - {name: n, type: trojan, server: h" + std::to_string(i) + ", port: 1, password: x}\n"; },
       false},
      {"proxy lines", "v = vmess, v, 1, username=u\n",
       [](size_t i) { return "n" + std::to_string(i) + " = trojan, h" + std::to_string(i) + ", 1, password=x\n"; },
       false},
  };
  for (const auto& [label, head, line, encode] : formats) {
    for (size_t listed : {kMaxSubscriptionEntries, kMaxSubscriptionEntries + 5}) {
      SCOPED_TRACE(std::string(label) + " " + std::to_string(listed));
      std::string body = head;
      for (size_t i = 0; i < listed; ++i) body += line(i);
      if (encode) body = base64Encode(std::string_view(body));
      ImportReport report;
      auto e = importSubscription(body, report);
      ASSERT_EQ(e.size(), kMaxSubscriptionEntries);
      EXPECT_EQ(e.back().server, "h" + std::to_string(kMaxSubscriptionEntries - 1));
      EXPECT_EQ(report.total, kMaxSubscriptionEntries + 1);
      EXPECT_EQ(report.skipped["vmess"], 1u);
      EXPECT_EQ(report.truncated, listed > kMaxSubscriptionEntries);
    }
  }
  // The usability test of a fetched body needs one entry only.
  ImportReport report;
  auto e = importSubscription("vmess://x\ntrojan://pw@a:443\ntrojan://pw@b:443\n", report, 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].server, "a");
  EXPECT_EQ(report.total, 2u);
  EXPECT_TRUE(report.truncated);
}

TEST(SubscriptionImport, EntryNamesAreLoggedPrintableAndCut) {
  Config cfg;
  std::string name = "\xe2\x80\xae" + std::string(10000, 'x');
  test::LogCapture log;
  ingestSubscriptionBody(cfg, "https://panel.example/sub",
                         "proxies:\n  - {name: \"" + name + "\", type: trojan, server: a, port: 443, password: x, "
                         "skip-cert-verify: true}\n",
                         false);
  ASSERT_EQ(cfg.proxies.size(), 1u);
  EXPECT_EQ(cfg.proxies[0].name, name);  // the name itself is kept
  EXPECT_TRUE(log.has("entry '\\xe2\\x80\\xae" + std::string(127, 'x') + "\xe2\x80\xa6' turns certificate"));
  for (const auto& l : log.lines) EXPECT_LT(l.size(), 400u) << l.substr(0, 200);
}

TEST(SubscriptionImport, CacheNameIgnoresCredentialsOnly) {
  const std::string a = subCacheFileName("https://u:p@h.example/sub");
  EXPECT_EQ(a, subCacheFileName("https://other:pw@h.example/sub"));
  EXPECT_EQ(a, subCacheFileName("https://h.example/sub"));
  EXPECT_NE(a, subCacheFileName("https://H.example/sub"));
  EXPECT_NE(a, subCacheFileName("https://h.example/sub/"));
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.substr(16), ".sub");
  // The hash starts from its own basis: the empty text names it.
  EXPECT_EQ(subCacheFileName(""), "14650fb0739d0383.sub");
}

TEST(SubscriptionImport, LoadCachedReadsCacheFilesAndLocalFilesDirectly) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quor-subs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("QUOR_DATA_DIR", dir.c_str(), 1);
  const std::string url = "http://127.0.0.1:1/sub";
  const std::string local = (dir / "local.txt").string();
  ASSERT_TRUE(writeFileAtomic(subCachePath(url), "trojan://pw@a.example:443#A\n"));
  ASSERT_TRUE(writeFileAtomic(local, "trojan://pw@b.example:443#B\n"));
  Config cfg;
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G1", "select", {}, {{"external", url}}, "", {}});
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G2", "select", {}, {{"external", local}}, "", {}});
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G3", "select", {}, {{"external", url}}, "", {}});
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G4", "select", {}, {{"external", "http://127.0.0.1:1/none"}}, "", {}});
  test::LogCapture log;
  loadCachedSubscriptions(cfg);
  ASSERT_EQ(cfg.proxies.size(), 2u);
  EXPECT_EQ(cfg.proxies[0].name, "A");
  EXPECT_EQ(cfg.proxies[0].provider, url);
  EXPECT_EQ(cfg.proxies[1].name, "B");
  EXPECT_EQ(log.count("(from disk cache)"), 2u);
  EXPECT_TRUE(log.has("'http://127.0.0.1:1' has no disk cache"));
  unsetenv("QUOR_DATA_DIR");
  std::filesystem::remove_all(dir);
}

TEST(SubscriptionImport, LoadCachedRefusesAFileOverTheBodyBound) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quor-subs-big-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string local = (dir / "big.txt").string();
  ASSERT_TRUE(writeFileAtomic(local, "trojan://pw@b.example:443#B\n" + std::string(kMaxSubscriptionBodyBytes, '\n')));
  Config cfg;
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G", "select", {}, {{"external", local}}, "", {}});
  test::LogCapture log;
  loadCachedSubscriptions(cfg);
  EXPECT_TRUE(cfg.proxies.empty());
  EXPECT_TRUE(log.has(fmt::format("'{}' is over the {} byte limit and was not read", local, kMaxSubscriptionBodyBytes)));
  std::filesystem::remove_all(dir);
}

// A FIFO named as a local source is refused without waiting for a writer,
// by the start-up read and by a refresh's read alike.
TEST(SubscriptionImport, LocalSourceThatIsNoRegularFileIsRefusedAtOnce) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quor-subs-fifo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "sub.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string body;
  EXPECT_EQ(readSubscriptionFile(fifo, body), SubFileRead::NotRegular);
  EXPECT_EQ(readSubscriptionFile(dir.string(), body), SubFileRead::NotRegular);
  Config cfg;
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G", "select", {}, {{"external", fifo}}, "", {}});
  test::LogCapture log;
  loadCachedSubscriptions(cfg);
  EXPECT_TRUE(cfg.proxies.empty());
  EXPECT_TRUE(log.has(fmt::format("'{}' is not a regular file and was not read", fifo)));
  std::filesystem::remove_all(dir);
}

// The keys no reader took are named once per source with their counts, cut
// and made printable; an entry with a pin it cannot honour is skipped.
TEST(SubscriptionImport, UnreadKeysAreNamedOncePerSource) {
  const std::string longKey = std::string(100000, 'k') + "\x1b[2J";
  const std::string body = "proxies:\n"
                           "  - {name: a, type: trojan, server: t, port: 443, password: x, tfo: true}\n"
                           "  - {name: b, type: trojan, server: t, port: 443, password: x, tfo: true, " +
                           longKey + ": 1}\n"
                           "  - {name: c, type: trojan, server: t, port: 443, password: x, fingerprint: ab, "
                           "skip-cert-verify: true}\n";
  Config cfg;
  test::LogCapture log;
  EXPECT_EQ(ingestSubscriptionBody(cfg, "local.yaml", body, false), 2u);
  EXPECT_EQ(log.count("settings no reader takes"), 1u);
  EXPECT_TRUE(log.has("[subscription] 'local.yaml' entries carry settings no reader takes, ignored (key×entries): '" +
                      std::string(64, 'k') + "…'×1, 'tfo'×2"));
  EXPECT_FALSE(log.has("\x1b"));
  EXPECT_TRUE(log.has("skipped 1 (trojan(fingerprint 未支持：不能照办的安全设置)×1"));
}


// Share links name their unread query keys the same way, once per source.
TEST(SubscriptionImport, ShareLinkUnreadKeysAreNamedOncePerSource) {
  const std::string body = "trojan://pw@t:443?tfo=1#a\n"
                           "trojan://pw@t:443?tfo=1&k\x1b[2J=1#b\n"
                           "vless://id@t:443?security=tls&pcs=ab#c\n";
  Config cfg;
  test::LogCapture log;
  EXPECT_EQ(ingestSubscriptionBody(cfg, "links.txt", body, false), 2u);
  EXPECT_EQ(log.count("settings no reader takes"), 1u);
  EXPECT_TRUE(log.has("[subscription] 'links.txt' entries carry settings no reader takes, ignored (key×entries): 'k"));
  EXPECT_TRUE(log.has("'tfo'×2"));
  EXPECT_FALSE(log.has("\x1b"));
  EXPECT_TRUE(log.has("skipped 1 (vless(pcs 未支持：不能照办的安全设置)×1"));
}

}  // namespace
}  // namespace quor::subscription
