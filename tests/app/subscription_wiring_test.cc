#include "app/subscription_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_test_util.h"
#include "config/config.h"
#include "core/file_util.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "subscription/subscription_import.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "transport/http/http_client.h"

namespace quor::app {
namespace {

using Params = std::unordered_map<std::string, std::string>;

std::string httpAnswer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUOR_DATA_DIR", dir.path().c_str(), 1);
    ctx.config = &cfg;
    ctx.infos = &infos;
    ctx.client = &client;
    ctx.plain = &dialer;
    ctx.loop = loop.get();
  }
  void TearDown() override { unsetenv("QUOR_DATA_DIR"); }
  void addGroup(const std::string& name, Params p) {
    cfg.proxyGroups.push_back(ProxyGroupCfg{name, "select", {}, std::move(p), "", {}});
  }
  // Runs the loop until done was called (or 5 s pass); answers its outcome.
  std::optional<bool> refresh(const std::string& name) {
    std::optional<bool> outcome;
    if (!refreshSubscription(ctx, name, [&](bool ok) {
          outcome = ok;
          loop->stop();
        }))
      return std::nullopt;
    uint64_t guard = loop->addTimer(5000, [this] { loop->stop(); });
    loop->run();
    loop->cancelTimer(guard);
    return outcome;
  }

  test::TempDir dir;
  Config cfg;
  subscription::SubInfoTable infos;
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer dialer{*loop, resolver};
  HttpClient client{*loop};
  SubscriptionContext ctx;
};

TEST_F(RefreshTest, OnlyAUsableAnswerReplacesTheCache) {
  const std::string links = "trojan://pw@a.example:443#A\n";
  std::atomic<int> requests{0};
  std::string seenHead;
  std::mutex mu;
  test::ScriptServer server([&](int fd, int) {
    std::string head = test::readHttpHead(fd);
    ++requests;
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    {
      std::lock_guard<std::mutex> g(mu);
      seenHead = head;
    }
    if (path == "/good")
      test::sendText(fd, httpAnswer("200 OK", "subscription-userinfo: upload=5; total=9\r\n", links));
    else if (path == "/login")
      // Holds "://" but imports nothing: must not count as an update.
      test::sendText(fd, httpAnswer("200 OK", "", "<html>sign in at https://panel.example</html>"));
    else if (path == "/auth")
      test::sendText(fd, httpAnswer("401 Unauthorized", "", ""));
    else
      test::sendText(fd, httpAnswer("304 Not Modified", "", ""));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  addGroup("good", {{"external", base + "/good"}, {"ua", "panel-agent"}, {"username", "u"}, {"password", "p+w"}});
  addGroup("login", {{"external", base + "/login"}});
  addGroup("auth", {{"external", base + "/auth"}});
  addGroup("other", {{"external", base + "/other"}});
  addGroup("plain", {});
  cfg.proxies.push_back(OutboundCfg{});
  cfg.proxies.back().name = "A";
  cfg.proxies.back().provider = base + "/good";
  const std::string oldLogin = "trojan://pw@c.example:443#Old\n";
  ASSERT_TRUE(writeFileAtomic(subscription::subCachePath(base + "/login"), oldLogin));

  test::LogCapture log;
  EXPECT_FALSE(refreshSubscription(ctx, "missing", {}));
  EXPECT_FALSE(refreshSubscription(ctx, "plain", {}));

  std::optional<bool> outcome;
  ASSERT_TRUE(refreshSubscription(ctx, "good", [&](bool ok) {
    outcome = ok;
    loop->stop();
  }));
  EXPECT_FALSE(refreshSubscription(ctx, "good", {})) << "a second refresh while the first runs";
  auto listed = listSubscriptionProviders(ctx);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(listed[0].updating);
  EXPECT_EQ(listed[0].updatedAt, 0u);
  loop->run();
  ASSERT_EQ(outcome, std::optional<bool>(true));
  EXPECT_NE(seenHead.find("User-Agent: panel-agent\r\n"), std::string::npos) << seenHead;
  EXPECT_NE(seenHead.find("Authorization: Basic dTpwK3c=\r\n"), std::string::npos) << seenHead;
  EXPECT_EQ(test::readAll(subscription::subCachePath(base + "/good")), links);
  EXPECT_TRUE(log.has("[subscription] re-fetching 'good' <- " + base));
  EXPECT_TRUE(log.has("[subscription] 'good' updated (" + std::to_string(links.size()) + " bytes written to cache)"));

  listed = listSubscriptionProviders(ctx);
  EXPECT_EQ(listed[0].name, "good");
  EXPECT_EQ(listed[0].url, base + "/good");
  EXPECT_FALSE(listed[0].updating);
  EXPECT_GT(listed[0].updatedAt, 0u);
  ASSERT_EQ(listed[0].proxies.size(), 1u);
  EXPECT_EQ(listed[0].proxies[0].name, "A");
  EXPECT_TRUE(listed[0].hasUsage);
  EXPECT_EQ(listed[0].upload, 5u);
  EXPECT_EQ(listed[0].total, 9u);
  EXPECT_FALSE(listed[1].hasUsage);

  EXPECT_EQ(refresh("login"), std::optional<bool>(false));
  EXPECT_EQ(test::readAll(subscription::subCachePath(base + "/login")), oldLogin);
  EXPECT_TRUE(log.has("[subscription] 'login' update failed: no entry could be read from the body (parse failure)"));
  EXPECT_EQ(refresh("auth"), std::optional<bool>(false));
  EXPECT_TRUE(log.has("[subscription] 'auth' update failed: HTTP 401: " + subscription::subFetchHint(401)));
  EXPECT_EQ(refresh("other"), std::optional<bool>(false));
  EXPECT_TRUE(log.has("[subscription] 'other' update failed: HTTP 304"));
  EXPECT_FALSE(log.has("HTTP 304:"));
  EXPECT_FALSE(std::filesystem::exists(subscription::subCachePath(base + "/other")));
  for (const auto& l : log.lines) EXPECT_EQ(l.find("/good"), std::string::npos) << l;
  EXPECT_EQ(requests.load(), 4);
}

TEST_F(RefreshTest, HttpsWithoutTlsDialerAndLocalSources) {
  addGroup("secure", {{"external", "https://panel.example/s"}});
  const std::string good = dir.file("good.txt"), junk = dir.file("junk.txt");
  test::writeAll(good, "trojan://pw@l.example:443#L\n");
  test::writeAll(junk, "<html>https://x</html>");
  addGroup("good", {{"external", good}});
  addGroup("junk", {{"external", junk}});
  addGroup("gone", {{"external", dir.file("gone.txt")}});
  EXPECT_FALSE(refreshSubscription(ctx, "secure", {}));

  test::LogCapture log;
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{{"good", true}, {"junk", false},
                                                                           {"gone", false}}) {
    SCOPED_TRACE(name);
    bool called = false;
    bool result = !want;
    ASSERT_TRUE(refreshSubscription(ctx, name, [&](bool ok) {
      called = true;
      result = ok;
      loop->stop();
    }));
    EXPECT_FALSE(called) << "done runs on a later loop turn";
    loop->run();
    EXPECT_TRUE(called);
    EXPECT_EQ(result, want);
  }
  EXPECT_TRUE(log.has("[subscription] re-reading local source 'good' <- " + good));
  EXPECT_TRUE(log.has("[subscription] 'junk' update failed: no entry could be read from the body (parse failure)"));
  EXPECT_TRUE(log.has("[subscription] 'gone' update failed: local source could not be read"));
  // A local source is read directly; nothing goes to its cache file.
  EXPECT_FALSE(std::filesystem::exists(subscription::subCachePath(good)));
}

// The facade with recording refresh handlers and a provider list it serves.
struct DueFixture {
  DueFixture() {
    facade.proxyProvidersHandler = [this] { return providers; };
    facade.proxyProviderRefreshHandler = [this](const std::string& name, std::function<void(bool)> done) {
      proxyRefreshes.push_back(name);
      if (done) pendingDone.push_back(std::move(done));
      return true;
    };
    facade.ruleProvidersHandler = [this] { return rules; };
    facade.ruleProviderRefreshHandler = [this](const std::string& name, std::function<void(bool)> done) {
      ruleRefreshes.push_back(name);
      if (done) pendingDone.push_back(std::move(done));
      return true;
    };
    facade.reloadHandler = [this](const std::string& path) {
      reloads.push_back(path);
      AppControlFacade::ReloadReport r;
      r.ok = true;
      r.unchanged = reloadUnchanged;
      return r;
    };
    ctx.config = &cfg;
    ctx.facade = &facade;
    ctx.asleep = &asleep;
    ctx.now = [this] { return now; };
  }
  void provider(const std::string& name, const std::string& interval, uint64_t updatedAt) {
    cfg.proxyGroups.push_back(
        ProxyGroupCfg{name, "select", {}, {{"external", "http://p/" + name}, {"update-interval", interval}}, "", {}});
    AppControlFacade::ProxyProviderInfo info;
    info.name = name;
    info.url = "http://p/" + name;
    info.updatedAt = updatedAt;
    providers.push_back(info);
  }

  Config cfg;
  AppControlFacade facade;
  DueCheckContext ctx;
  bool asleep = false;
  bool reloadUnchanged = false;
  uint64_t now = 10'000'000'000;
  std::vector<AppControlFacade::ProxyProviderInfo> providers;
  std::vector<AppControlFacade::RuleProviderInfo> rules;
  std::vector<std::string> proxyRefreshes, ruleRefreshes, reloads;
  std::vector<std::function<void(bool)>> pendingDone;
};

TEST(DueCheck, SubscriptionsBecomeDueByIntervalAndRetryFailuresEveryTenMinutes) {
  DueFixture f;
  const uint64_t t0 = f.now;
  f.provider("never", "0", 0);
  f.provider("junk", "soon", 0);
  f.provider("fresh", "3600", t0 - 1000);        // written a second ago
  f.provider("stale", "3600", t0 - 3'600'000);  // a full interval ago
  f.provider("nocache", "30", 0);                // below 60 s counts as 60 s
  f.provider("future", "3600", t0 + 50'000);     // clock set back before the write
  f.provider("busy", "60", 0);
  f.providers.back().updating = true;
  test::LogCapture log;
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.proxyRefreshes, (std::vector<std::string>{"stale", "nocache", "future"}));
  EXPECT_TRUE(log.has("[subscription] 'nocache' is due for auto-update (interval 60 s)"));
  EXPECT_TRUE(log.has("[subscription] 'stale' is due for auto-update (interval 3600 s)"));

  // The refreshes failed (the cache kept its time): 'stale' (3600 s) is
  // retried after 600 s, 'nocache' (60 s) after its interval.
  f.proxyRefreshes.clear();
  f.now = t0 + 60'000;
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.proxyRefreshes, (std::vector<std::string>{"nocache"}));
  f.proxyRefreshes.clear();
  f.now = t0 + 540'000;
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.proxyRefreshes, (std::vector<std::string>{"nocache"}));
  f.proxyRefreshes.clear();
  f.now = t0 + 600'000;
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.proxyRefreshes, (std::vector<std::string>{"stale", "nocache"}));

  // Asleep: nothing becomes due.
  f.proxyRefreshes.clear();
  f.asleep = true;
  f.now = t0 + 2'000'000;
  checkDueUpdates(f.ctx);
  EXPECT_TRUE(f.proxyRefreshes.empty());

  // A provider gone from the configuration loses its memory entry.
  f.asleep = false;
  EXPECT_EQ(f.ctx.lastAttempt.count("http://p/stale"), 1u);
  f.cfg.proxyGroups.erase(f.cfg.proxyGroups.begin() + 3);
  f.providers.erase(f.providers.begin() + 3);
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.ctx.lastAttempt.count("http://p/stale"), 0u);
}

TEST(DueCheck, SubscriptionsReloadAfterASuccessAndRuleSetsNever) {
  DueFixture f;
  f.provider("subs", "60", 0);
  AppControlFacade::RuleProviderInfo local, remote;
  local.name = "local";
  remote.name = "remote";
  remote.url = "http://r/list";
  f.rules = {local, remote};
  std::vector<std::tuple<std::string, std::string, bool, bool>> hooks;
  f.facade.providerUpdatedHook = [&](const std::string& kind, const std::string& name, bool ok, bool reloaded) {
    hooks.emplace_back(kind, name, ok, reloaded);
  };

  checkDueUpdates(f.ctx);
  EXPECT_TRUE(f.ruleRefreshes.empty()) << "no ruleset-update-interval";
  f.cfg.general.rulesetUpdateInterval = 86400;
  f.now += 600'000;
  test::LogCapture log;
  checkDueUpdates(f.ctx);
  EXPECT_EQ(f.ruleRefreshes, (std::vector<std::string>{"remote"}));
  EXPECT_TRUE(log.has("[ruleset] 'remote' is due for auto-update (interval 86400 s)"));
  ASSERT_EQ(f.pendingDone.size(), 3u);  // subs twice (first pass, retry), remote once
  f.pendingDone[0](false);
  f.pendingDone[1](true);
  f.pendingDone[2](true);
  EXPECT_EQ(f.reloads, (std::vector<std::string>{""}));
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0], std::make_tuple(std::string("proxies"), std::string("subs"), false, false));
  EXPECT_EQ(hooks[1], std::make_tuple(std::string("proxies"), std::string("subs"), true, true));
  EXPECT_EQ(hooks[2], std::make_tuple(std::string("rules"), std::string("remote"), true, false));

  // A reload that changes nothing reports reloaded = false.
  f.reloadUnchanged = true;
  std::optional<std::pair<bool, bool>> seen;
  ASSERT_TRUE(f.facade.refreshProviderAndReload("proxies", "subs", true,
                                                [&](bool ok, bool reloaded) { seen = {ok, reloaded}; }));
  f.pendingDone.back()(true);
  EXPECT_EQ(seen, (std::optional<std::pair<bool, bool>>{{true, false}}));
  f.facade.proxyProviderRefreshHandler = nullptr;
  EXPECT_FALSE(f.facade.refreshProviderAndReload("proxies", "subs", true, nullptr));
}

}  // namespace
}  // namespace quor::app
