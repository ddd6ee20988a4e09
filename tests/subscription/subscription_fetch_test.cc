#include "subscription/subscription_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/file_util.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "subscription/subscription_import.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace quor::subscription {
namespace {

TEST(SubscriptionFetch, UserinfoHeader) {
  struct Case {
    std::string header;
    bool valid;
    SubInfo info;
  };
  const uint64_t g = 1ull << 30;
  const std::vector<Case> cases = {
      {"upload=1073741824; download=1073741824; total=10737418240; expire=1700000000", true,
       {g, g, 10 * g, 1700000000, true}},
      {" expire = soon ", true, {0, 0, 0, 0, true}},
      {"Upload=5;foo=1;;=", false, {}},
      {"upload= 12abc", true, {12, 0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    SubInfo out;
    EXPECT_EQ(parseSubscriptionUserinfo(c.header, out), c.valid);
    EXPECT_EQ(out.upload, c.info.upload);
    EXPECT_EQ(out.download, c.info.download);
    EXPECT_EQ(out.total, c.info.total);
    EXPECT_EQ(out.expire, c.info.expire);
    EXPECT_EQ(out.valid, c.valid);
  }
}

TEST(SubscriptionFetch, CredentialsForTheRequest) {
  using P = std::unordered_map<std::string, std::string>;
  const std::string managed = "https://mu:mp@panel.example/conf";
  struct Case {
    std::string source;
    P params;
    std::string managed;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"/etc/local.txt", {{"username", "u"}}, managed, "/etc/local.txt"},
      {"https://a:b@panel.example/s", {{"username", "u"}}, managed, "https://a:b@panel.example/s"},
      {"https://panel.example/s", {{"username", "u s"}, {"password", "p@"}}, "", "https://u%20s:p%40@panel.example/s"},
      {"https://panel.example/s", {}, managed, "https://mu:mp@panel.example/s"},
      {"https://panel.example:443/s", {}, managed, "https://mu:mp@panel.example:443/s"},
      // Managed-config credentials never go in clear, nor to another port or host.
      {"http://panel.example/s", {}, managed, "http://panel.example/s"},
      {"https://panel.example:8443/s", {}, managed, "https://panel.example:8443/s"},
      {"https://other.example/s", {}, managed, "https://other.example/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(splitSubUrlCredentials(c.source, c.params, c.managed), c.url) << c.source;
  EXPECT_EQ(subFetchHint(500), "");
  EXPECT_NE(subFetchHint(401).find("username= / password="), std::string::npos);
  EXPECT_NE(subFetchHint(403).find("IP 白名单"), std::string::npos);
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("quor-subfetch-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("QUOR_DATA_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUOR_DATA_DIR");
    std::filesystem::remove_all(dir);
  }
  void addGroup(const std::string& name, const std::string& source, std::unordered_map<std::string, std::string> p = {}) {
    p["external"] = source;
    cfg.proxyGroups.push_back(ProxyGroupCfg{name, "select", {}, std::move(p), "", {}});
  }
  std::vector<std::string> namesOf(const std::string& source) const {
    std::vector<std::string> out;
    for (const auto& e : cfg.proxies)
      if (e.provider == source) out.push_back(e.name);
    return out;
  }

  std::filesystem::path dir;
  Config cfg;
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer dialer{*loop, resolver};
};

std::string httpAnswer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

TEST_F(FetchTest, AnswersAreCachedOnlyWhenUsableAndFailuresFallBackToTheCache) {
  const std::string links = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
  std::atomic<int> goodRequests{0};
  std::string seenHead;
  std::mutex mu;
  test::ScriptServer server([&](int fd, int) {
    std::string head = test::readHttpHead(fd);
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (path == "/good") {
      ++goodRequests;
      {
        std::lock_guard<std::mutex> g(mu);
        seenHead = head;
      }
      test::sendText(fd, httpAnswer("200 OK",
                                    "subscription-userinfo: upload=1073741824; download=1073741824; "
                                    "total=10737418240; expire=1\r\n",
                                    links));
    } else if (path == "/login") {
      test::sendText(fd, httpAnswer("200 OK", "", "<html>sign in at https://panel</html>"));
    } else if (path == "/auth") {
      test::sendText(fd, httpAnswer("401 Unauthorized", "", ""));
    } else {
      test::sendText(fd, httpAnswer("500 Oops", "", ""));
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string good = base + "/good", login = base + "/login", auth = "http://u:hunter2@127.0.0.1:" +
                                                                         std::to_string(server.port()) + "/auth";
  const std::string broken = base + "/broken";
  const std::string local = (dir / "local.txt").string();
  ASSERT_TRUE(writeFileAtomic(local, "trojan://pw@l.example:443#L\n"));
  // Earlier good copies of the sources that now fail or answer junk.
  ASSERT_TRUE(writeFileAtomic(subCachePath(login), "trojan://pw@c.example:443#CachedLogin\n"));
  ASSERT_TRUE(writeFileAtomic(subCachePath(auth), "trojan://pw@c.example:443#CachedAuth\n"));

  addGroup("G1", good, {{"ua", "first"}});
  addGroup("G2", good, {{"ua", "second-agent"}});
  addGroup("G3", login);
  addGroup("G4", auth);
  addGroup("G5", broken);
  addGroup("G6", local);
  SubInfoTable infos;
  test::LogCapture log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetchSubscriptions(*loop, cfg, dialer, &infos));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  EXPECT_EQ(goodRequests.load(), 1);
  EXPECT_NE(seenHead.find("User-Agent: second-agent\r\n"), std::string::npos) << seenHead;
  EXPECT_EQ(namesOf(good), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(namesOf(login), (std::vector<std::string>{"CachedLogin"}));
  EXPECT_EQ(namesOf(auth), (std::vector<std::string>{"CachedAuth"}));
  EXPECT_TRUE(namesOf(broken).empty());
  EXPECT_EQ(namesOf(local), (std::vector<std::string>{"L"}));

  std::string cached;
  ASSERT_TRUE(readFile(subCachePath(good), cached));
  EXPECT_EQ(cached, links);
  ASSERT_TRUE(readFile(subCachePath(login), cached));
  EXPECT_EQ(cached, "trojan://pw@c.example:443#CachedLogin\n");
  ASSERT_TRUE(readFile(subCachePath(local), cached));
  EXPECT_EQ(cached, "trojan://pw@l.example:443#L\n");
  EXPECT_FALSE(std::filesystem::exists(subCachePath(broken)));

  ASSERT_EQ(infos.count(good), 1u);
  EXPECT_EQ(infos[good].total, 10ull << 30);
  EXPECT_EQ(infos[good].expire, 1u);
  EXPECT_TRUE(log.has("[subscription] '" + base + "' usage: 2.0 GB used / 10.0 GB total"));
  EXPECT_TRUE(log.has("[subscription] fetch '" + base + "' HTTP 401: " + subFetchHint(401)));
  EXPECT_TRUE(log.has("[subscription] fetch '" + base + "' HTTP 500"));
  EXPECT_FALSE(log.has("HTTP 500:"));
  EXPECT_TRUE(log.has("' (from disk cache) → plain share links: 1 total, 1 accepted"));
  EXPECT_TRUE(log.has("fetch failed and there is **no disk cache**"));
  for (const auto& l : log.lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(FetchTest, DeadlineAbandonsSilentSourcesAndLeavesNothingOnTheLoop) {
  std::atomic<bool> release{false};
  test::ScriptServer silent([&](int fd, int) {
    test::readHttpHead(fd);
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const std::string src = "http://127.0.0.1:" + std::to_string(silent.port()) + "/sub";
  ASSERT_TRUE(writeFileAtomic(subCachePath(src), "trojan://pw@c.example:443#Cached\n"));
  addGroup("G", src);
  test::LogCapture log;
  auto started = std::chrono::steady_clock::now();
  fetchSubscriptions(*loop, cfg, dialer, nullptr, 300);
  auto took = std::chrono::steady_clock::now() - started;
  // The loop's clock counts whole milliseconds: its 300 can be 299.9 here.
  EXPECT_GE(took, std::chrono::milliseconds(299));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(log.has("[subscription] fetch timed out (1 still pending), falling back to disk cache"));
  EXPECT_EQ(namesOf(src), (std::vector<std::string>{"Cached"}));
  release = true;
  // The loop runs on with nothing of the fetch left to fire.
  bool ran = false;
  loop->addTimer(50, [&] {
    ran = true;
    loop->stop();
  });
  loop->run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(cfg.proxies.size(), 1u);
}

TEST_F(FetchTest, NoSourceRunsNoLoop) {
  cfg.proxyGroups.push_back(ProxyGroupCfg{"G", "select", {"DIRECT"}, {{"external", ""}}, "", {}});
  bool ran = false;
  loop->post([&] { ran = true; });
  EXPECT_TRUE(fetchSubscriptions(*loop, cfg, dialer, nullptr));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(cfg.proxies.empty());
}

}  // namespace
}  // namespace quor::subscription
