// The downloader against a loopback HTTP server whose answer each case sets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/event_loop.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "rules/rule_router.h"
#include "rules/rule_set_downloader.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

struct Web {
  std::mutex mu;
  std::string status = "200 OK";
  std::string body;
  test::ScriptServer server{[this](int fd, int) {
    if (test::readHttpHead(fd).empty()) return;
    std::string s, b;
    {
      std::lock_guard<std::mutex> g(mu);
      s = status;
      b = body;
    }
    test::sendText(fd, "HTTP/1.1 " + s + "\r\nContent-Length: " + std::to_string(b.size()) +
                           "\r\nConnection: close\r\n\r\n" + b);
  }};
  void answer(std::string st, std::string b) {
    std::lock_guard<std::mutex> g(mu);
    status = std::move(st);
    body = std::move(b);
  }
};

struct Rig {
  Web web;
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer tcp{*loop, resolver};
  std::string dir = (fs::temp_directory_path() / ("quor-rs-" + std::to_string(::getpid()))).string();
  RuleRouter router;
  explicit Rig(const std::string& userinfo = "", const std::string& path = "/ads.list") {
    fs::remove_all(dir);
    router.addRule(RuleKind::RuleSet, "http://" + userinfo + "127.0.0.1:" + std::to_string(web.server.port()) + path,
                   "AD", false);
    router.addRule(RuleKind::Match, "", "DIRECT", false);
  }
  ~Rig() { fs::remove_all(dir); }
  std::string policyOf(const char* host) {
    Router::MatchInfo info;
    return std::string(router.match(Endpoint::fromHost(host, 443), "socks-in", &info, ProcessCtx{}));
  }
  bool update(RuleSetDownloader& d) {
    bool done = false, outcome = false;
    EXPECT_TRUE(d.update(router.remoteSets()[0].name, [&](bool ok) {
      done = true;
      outcome = ok;
    }));
    EXPECT_TRUE(testing::runUntil(*loop, [&] { return done; }));
    return outcome;
  }
};

TEST(RuleSetDownloader, DownloadsCachesAndKeepsTheOldSetOnABadAnswer) {
  Rig s;
  std::vector<RuleSetDownloader::LoadedSet> kept;
  s.web.answer("200 OK", "DOMAIN-SUFFIX,ads.test\n");
  {
    RuleSetDownloader d(*s.loop, s.router, &s.tcp, nullptr, s.dir);
    bool ready = false;
    d.start([&] { ready = true; });
    ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return ready; }));
    EXPECT_EQ(s.policyOf("x.ads.test"), "AD");
    const std::string cache = d.cachePath(s.router.remoteSets()[0].name);
    EXPECT_TRUE(fs::exists(cache));
    auto info = d.providerInfo();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].loaded);
    EXPECT_EQ(info[0].rules, 1u);
    EXPECT_GT(info[0].updatedAtMs, 0);

    // Empty, oversized, unloadable and refused answers leave the set and its cache alone.
    d.maxBytes = 64;
    struct Case {
      const char* status;
      std::string body;
      const char* log;
    } cases[] = {
        {"200 OK", "", "download gave no usable rule set (0 bytes"},
        {"200 OK", "\n\n# only comments\n", "download gave no usable rule set: no line of it is a valid rule"},
        {"200 OK", std::string("DOMAIN,a.test\n\x8f\x01\xfe\x00junk", 22), "rule set: the body is not text"},
        {"200 OK", std::string(60, '\0'), "download gave no usable rule set: the body is not text"},
        {"200 OK", "IP-CIDR,999.1.1.1/99\n<html>\nGEOIP,CN\n", "rule set: no line of it is a valid rule"},
        {"200 OK", std::string(200, 'x'), "download failed: Response body too large"},
        {"404 Not Found", "gone", "download failed: HTTP 404"},
    };
    for (const auto& c : cases) {
      s.web.answer(c.status, c.body);
      test::LogCapture log;
      EXPECT_FALSE(s.update(d)) << c.log;
      EXPECT_TRUE(log.has(c.log)) << c.log;
      EXPECT_EQ(s.policyOf("x.ads.test"), "AD") << c.log;
      for (const auto& f : fs::directory_iterator(s.dir)) EXPECT_EQ(f.path().string(), cache) << c.log;
      std::ifstream in(cache);
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, "DOMAIN-SUFFIX,ads.test\n") << c.log;
    }
    // A second update of the same name is refused while the first runs.
    s.web.answer("200 OK", "DOMAIN-SUFFIX,new.test\n");
    bool done = false;
    ASSERT_TRUE(d.update(s.router.remoteSets()[0].name, [&](bool) { done = true; }));
    EXPECT_FALSE(d.update(s.router.remoteSets()[0].name, [](bool) { ADD_FAILURE(); }));
    EXPECT_TRUE(d.providerInfo()[0].updating);
    ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return done; }));
    EXPECT_EQ(s.policyOf("x.new.test"), "AD");
    EXPECT_EQ(s.policyOf("x.ads.test"), "DIRECT");
    kept = d.loadedSets();
  }
  const int fetches = s.web.server.accepted();
  auto policyIn = [](RuleRouter& r, const char* host) {
    Router::MatchInfo info;
    return std::string(r.match(Endpoint::fromHost(host, 443), "socks-in", &info, ProcessCtx{}));
  };
  // A reload's downloader takes over the set of the one before while its
  // cache file is unchanged: in force before start returns, nothing read.
  {
    RuleRouter again;
    again.addRule(RuleKind::RuleSet, s.router.remoteSets()[0].url, "AD", false);
    RuleSetDownloader d2(*s.loop, again, nullptr, nullptr, s.dir);
    d2.takeOver(kept);
    test::LogCapture log;
    bool ready = false;
    d2.start([&] { ready = true; });
    EXPECT_TRUE(ready);
    EXPECT_EQ(policyIn(again, "x.new.test"), "AD");
    EXPECT_TRUE(log.has("[ruleset] 1 rule set(s) ready (1 cached, 0 downloaded, 0 failed)"));
  }
  // Otherwise (a start, or a cache file changed since) the file is read and
  // indexed off the loop.
  std::ofstream(s.dir + "/" + s.router.remoteSets()[0].name + ".list", std::ios::app) << "DOMAIN,changed.test\n";
  RuleRouter again;
  again.addRule(RuleKind::RuleSet, s.router.remoteSets()[0].url, "AD", false);
  RuleSetDownloader d3(*s.loop, again, nullptr, nullptr, s.dir);
  d3.takeOver(kept);
  test::LogCapture log;
  bool ready = false;
  d3.start([&] { ready = true; });
  EXPECT_FALSE(ready);
  ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return ready; }));
  EXPECT_EQ(policyIn(again, "changed.test"), "AD");
  EXPECT_TRUE(log.has("[ruleset] 1 rule set(s) ready (1 cached, 0 downloaded, 0 failed)"));
  EXPECT_EQ(s.web.server.accepted(), fetches);
}

// A private list's URL carries its token in the query or the userinfo: the
// warnings name the URL without them.
TEST(RuleSetDownloader, WarningsNeverCarryTheTokenOfAListsUrl) {
  Rig s("list:pa55word@", "/ads.list?token=s3cr3t-token&v=2");
  RuleSetDownloader d(*s.loop, s.router, &s.tcp, nullptr, s.dir);
  fs::create_directories(s.dir);
  const std::pair<const char*, const char*> cases[] = {
      {"404 Not Found", "download failed: HTTP 404"},
      {"200 OK", "download gave no usable rule set (0 bytes"},
      {"200 OK", "download gave no usable rule set: no line of it is a valid rule"},
  };
  for (const auto& [status, line] : cases) {
    s.web.answer(status, std::string(line).find("valid rule") != std::string::npos ? "# nothing\n" : "");
    test::LogCapture log;
    EXPECT_FALSE(s.update(d)) << line;
    EXPECT_TRUE(log.has(line)) << line;
    EXPECT_TRUE(log.has("http://***@127.0.0.1:")) << line;
    EXPECT_TRUE(log.has("/ads.list?token=***&v=***")) << line;
    for (const std::string& l : log.lines) {
      EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
      EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;
    }
  }
}

TEST(RuleSetDownloader, MissingDialerAndEmptyCacheFile) {
  Rig s;
  RuleRouter tls;
  tls.addRule(RuleKind::RuleSet, "https://127.0.0.1:1/x.list", "AD", false);
  {
    RuleSetDownloader d(*s.loop, tls, &s.tcp, nullptr, s.dir);
    test::LogCapture log;
    bool ready = false;
    d.start([&] { ready = true; });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(log.has("[ruleset] no https dialer, skipping remote rule set '"));
    EXPECT_TRUE(log.has("(0 cached, 0 downloaded, 1 failed)"));
    EXPECT_FALSE(d.update(tls.remoteSets()[0].name, [](bool) { ADD_FAILURE(); }));
  }
  // An empty cache file is reported and downloaded again.
  s.web.answer("200 OK", "DOMAIN,ads.test\n");
  RuleSetDownloader d(*s.loop, s.router, &s.tcp, nullptr, s.dir);
  fs::create_directories(s.dir);
  std::ofstream(d.cachePath(s.router.remoteSets()[0].name)).close();
  test::LogCapture log;
  bool ready = false;
  d.start([&] { ready = true; });
  ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return ready; }));
  EXPECT_TRUE(log.has("mmap failed, will re-download"));
  EXPECT_EQ(s.policyOf("ads.test"), "AD");
}

// A reload replaces the downloader while it works: what it leaves goes with
// it, whether a download is under way or a good one is still being read;
// what a killed run left goes at the next start.
TEST(RuleSetDownloader, ADownloaderReplacedMidWayLeavesNoTemporaryFile) {
  Rig s;
  auto temporaries = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(s.dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".tmp") != std::string::npos) out.push_back(it->path().string());
    return out;
  };
  // Half a body, then nothing until released.
  std::atomic<bool> sent{false}, release{false};
  test::ScriptServer slow([&](int fd, int) {
    if (test::readHttpHead(fd).empty()) return;
    test::sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, '#'));
    sent = true;
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  {
    RuleRouter r;
    r.addRule(RuleKind::RuleSet, "http://127.0.0.1:" + std::to_string(slow.port()) + "/big.list", "AD", false);
    RuleSetDownloader d(*s.loop, r, &s.tcp, nullptr, s.dir);
    d.start([] {});
    ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return sent && !temporaries().empty(); }));
    testing::runUntil(*s.loop, [] { return false; }, 50);
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  release = true;

  // A good answer large enough that reading it takes a while.
  std::string body;
  for (int i = 0; body.size() < (8u << 20); ++i) body += "DOMAIN-SUFFIX,host" + std::to_string(i) + ".test\n";
  s.web.answer("200 OK", body);
  {
    RuleSetDownloader d(*s.loop, s.router, &s.tcp, nullptr, s.dir);
    d.start([] {});
    ASSERT_TRUE(testing::runUntil(*s.loop, [&] {
      auto t = temporaries();
      return t.size() == 1 && t[0].ends_with(".parse");
    }));
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // Left by a run that was killed: removed when the next one starts.
  std::ofstream(s.dir + "/old.list.tmp.7") << "partial";
  std::ofstream(s.dir + "/old.list.tmp.8.parse") << "DOMAIN,a.test\n";
  {
    RuleSetDownloader d(*s.loop, s.router, &s.tcp, nullptr, s.dir);
    bool ready = false;
    d.start([&] { ready = true; });
    EXPECT_TRUE(testing::runUntil(*s.loop, [&] { return ready; }, 20000));
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(s.policyOf("host7.test"), "AD");
}

TEST(RuleSetDownloader, OneDownloadServesEveryRuleOfItsUrl) {
  Rig s;
  s.web.answer("200 OK", "DOMAIN-SUFFIX,ads.test\n");
  const std::string url = s.router.remoteSets()[0].url;
  RuleRouter router;
  router.addRule(RuleKind::And, "((RULE-SET," + url + "),(DEST-PORT,80))", "WEB", false);
  router.addRule(RuleKind::RuleSet, url, "AD", false);
  router.addRule(RuleKind::Match, "", "DIRECT", false);
  auto policyOf = [&](const char* host, uint16_t port) {
    Router::MatchInfo info;
    return std::string(router.match(Endpoint::fromHost(host, port), "socks-in", &info, ProcessCtx{}));
  };
  RuleSetDownloader d(*s.loop, router, &s.tcp, nullptr, s.dir);
  test::LogCapture log;
  bool ready = false;
  d.start([&] { ready = true; });
  ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return ready; }));
  EXPECT_EQ(s.web.server.accepted(), 1);
  EXPECT_TRUE(log.has("[ruleset] 1 rule set(s) ready (0 cached, 1 downloaded, 0 failed)"));
  EXPECT_EQ(policyOf("x.ads.test", 80), "WEB");
  EXPECT_EQ(policyOf("x.ads.test", 443), "AD");
  EXPECT_EQ(router.remoteSets().size(), 1u);
  EXPECT_EQ(d.providerInfo().size(), 1u);
  // An update replaces the set of both rules.
  s.web.answer("200 OK", "DOMAIN-SUFFIX,new.test\n");
  bool done = false, outcome = false;
  ASSERT_TRUE(d.update(router.remoteSets()[0].name, [&](bool ok) {
    done = true;
    outcome = ok;
  }));
  ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return done; }));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(policyOf("x.new.test", 80), "WEB");
  EXPECT_EQ(policyOf("x.new.test", 443), "AD");
  EXPECT_EQ(policyOf("x.ads.test", 443), "DIRECT");
}

TEST(RuleSetDownloader, StartFinishesOnlyOnceEverySetWasStarted) {
  Rig s;
  s.web.answer("200 OK", "DOMAIN-SUFFIX,ads.test\n");
  RuleRouter router;
  // Refused by the HTTP client before start() has reached the second set.
  router.addRule(RuleKind::RuleSet, "http://[broken/bad.list", "BAD", false);
  router.addRule(RuleKind::RuleSet, s.router.remoteSets()[0].url, "AD", false);
  RuleSetDownloader d(*s.loop, router, &s.tcp, nullptr, s.dir);
  test::LogCapture log;
  int readyCalls = 0;
  d.start([&] { ++readyCalls; });
  EXPECT_EQ(readyCalls, 0);  // the good set is still downloading
  ASSERT_TRUE(testing::runUntil(*s.loop, [&] { return readyCalls > 0; }));
  EXPECT_TRUE(log.has("[ruleset] 1 rule set(s) ready (0 cached, 1 downloaded, 1 failed)"));
  EXPECT_FALSE(log.has("(0 cached, 0 downloaded, 1 failed)"));
  EXPECT_NE(router.ruleSetAt(1), nullptr);
  EXPECT_EQ(readyCalls, 1);
}

}  // namespace
}  // namespace quor
