// The remote-script cache and the cron scheduler, with scripted services.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/file_util.h"
#include "script/cron_scheduler.h"
#include "script/quickjs_host.h"
#include "script/remote_fetcher.h"
#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor::script {
namespace {

namespace fs = std::filesystem;

struct ScriptedServices : Services {
  void http(HttpCall call, HttpDone done) override {
    urls.push_back(call.url);
    auto it = replies.find(call.url);
    if (it == replies.end()) return done(false, HttpReply{}, "Io");
    done(true, it->second, "");
  }
  void notify(const std::string&, const std::string&, const std::string&, const std::string&,
              const std::string&) override {}
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> urls;
};

class RemoteFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = createEventLoop();
    dir_ = fs::temp_directory_path() / ("quor-remote-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fetcher_ = std::make_unique<RemoteFetcher>(*loop_, services_);
  }
  void TearDown() override {
    fetcher_.reset();
    fs::remove_all(dir_);
  }
  Remote remote(const std::string& url, uint32_t interval = 86400) {
    return Remote{"r", url, remoteCacheFile(dir_.string(), url), interval, fs::exists(remoteCacheFile(dir_.string(), url)), ""};
  }
  // Runs the loop until what sync posted has run, the downloads have ended
  // and what they posted has run too.
  void settle() {
    auto drain = [&] {
      bool ran = false;
      loop_->post([&] { ran = true; });
      quor::testing::runUntil(*loop_, [&] { return ran; }, 10000);
    };
    drain();
    quor::testing::runUntil(*loop_, [&] { return fetcher_->idle(); }, 10000);
    drain();
  }

  std::unique_ptr<EventLoop> loop_;
  fs::path dir_;
  ScriptedServices services_;
  std::unique_ptr<RemoteFetcher> fetcher_;
};

TEST_F(RemoteFetcherTest, DownloadsReportOnceAndTouchWhenUnchanged) {
  test::LogCapture logs;
  const std::string url = "https://h.test/a.js?token=s3cret";
  services_.replies[url] = HttpReply{200, {}, "one()"};
  int changed = 0;
  fetcher_->sync({remote(url)}, [&] { ++changed; });
  settle();
  EXPECT_EQ(changed, 1);
  std::string cached;
  ASSERT_TRUE(readFile(remoteCacheFile(dir_.string(), url), cached));
  EXPECT_EQ(cached, "one()");
  EXPECT_TRUE(logs.has("[Script] remote script r updated (5 bytes)"));
  EXPECT_TRUE(logs.has("[Script] remote script r sha256 " + toHex(sha256(asBytes("one()")))));
  EXPECT_TRUE(logs.has("[Script] fetching remote script r (https://h.test/a.js?token=***)"));
  EXPECT_FALSE(logs.has("s3cret"));

  // Cached and fresh: not fetched again. Interval 0: fetched, but not twice a minute.
  fetcher_->sync({remote(url)}, [&] { ++changed; });
  settle();
  EXPECT_EQ(services_.urls.size(), 1u);
  fetcher_ = std::make_unique<RemoteFetcher>(*loop_, services_);
  fetcher_->sync({remote(url, 0)}, [&] { ++changed; });
  settle();
  EXPECT_EQ(services_.urls.size(), 2u);
  EXPECT_EQ(changed, 1);  // same body: touched, nothing reported
  fetcher_->sync({remote(url, 0)}, [&] { ++changed; });
  settle();
  EXPECT_EQ(services_.urls.size(), 2u);
}

TEST_F(RemoteFetcherTest, FailuresChangeNothing) {
  test::LogCapture logs;
  const std::string base = "https://h.test/";
  services_.replies[base + "404.js"] = HttpReply{404, {}, "x"};
  services_.replies[base + "empty.js"] = HttpReply{200, {}, ""};
  services_.replies[base + "big.js"] = HttpReply{200, {}, std::string(kMaxScriptFileBytes + 1, 'x')};
  services_.replies[base + "pinned.js"] = HttpReply{200, {}, "evil()"};
  Remote pinned = remote(base + "pinned.js");
  pinned.sha256 = toHex(sha256(asBytes("good()")));
  int changed = 0;
  fetcher_->sync({remote(base + "404.js"), remote(base + "empty.js"), remote(base + "big.js"), remote(base + "gone.js"),
                  pinned},
                 [&] { ++changed; });
  settle();
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(logs.has("download failed: HTTP 404"));
  EXPECT_TRUE(logs.has("download failed: empty body"));
  EXPECT_TRUE(logs.has("download failed: too large"));
  EXPECT_TRUE(logs.has("download failed: Io"));
  EXPECT_TRUE(logs.has("does not match the pinned script-sha256"));
  EXPECT_FALSE(fs::exists(dir_));
}

// Files may grow to `bytes` while it lives: writes past that fail as on a
// full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(RemoteFetcherTest, AWriteErrorKeepsTheOldCopy) {
  test::LogCapture logs;
  const std::string url = "https://h.test/full.js";
  const std::string cacheFile = remoteCacheFile(dir_.string(), url);
  ASSERT_TRUE(writeFileAtomic(cacheFile, "good()"));
  // Small enough to sit in a stream buffer, so the error comes at the flush.
  services_.replies[url] = HttpReply{200, {}, "new(" + std::string(200, 'x') + ")"};
  int changed = 0;
  {
    FileSizeLimit limit(64);
    fetcher_->sync({remote(url, 0)}, [&] { ++changed; });
    settle();
  }
  ASSERT_EQ(services_.urls.size(), 1u);
  std::string cached;
  ASSERT_TRUE(readFile(cacheFile, cached));
  EXPECT_EQ(cached, "good()");
  EXPECT_FALSE(fs::exists(cacheFile + ".tmp"));
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(logs.has("updated"));
  EXPECT_TRUE(logs.has("[Script] remote script r: cannot write cache " + cacheFile));
}

TEST(CronScheduler, SchedulesRunsAndRefusesUnknownNames) {
  auto loop = createEventLoop();
  auto host = std::make_unique<QuickJsHost>(*loop, 134217728);
  Runner runner(*loop, std::move(host), nullptr, nullptr);
  CronScheduler cron(*loop, runner);
  test::LogCapture logs;
  auto rules = std::make_shared<Rules>();
  Rule every;
  every.name = "every";
  every.type = Cron;
  every.cronexp = "* * * * * *";
  std::string err;
  every.cron = parseCronExpression(every.cronexp, err);
  every.source = "console.log('tick'); $done()";
  Rule never = every;
  never.name = "never";
  never.cronexp = "0 0 30 2 *";
  never.cron = parseCronExpression(never.cronexp, err);
  rules->rules = {every, never};
  rules->cronCount = 2;
  cron.setRules(rules);
  EXPECT_TRUE(cron.nextRun("every").has_value());
  EXPECT_FALSE(cron.nextRun("never").has_value());
  EXPECT_TRUE(logs.has("[Script] cron never: '0 0 30 2 *' never fires within a year, not scheduled"));
  ASSERT_TRUE(quor::testing::runUntil(*loop, [&] { return logs.has("[Script] every finished ("); }, 3000));
  EXPECT_TRUE(logs.has("[Script] cron every started"));
  EXPECT_TRUE(logs.has("[Script] every: tick"));

  bool called = false;
  EXPECT_FALSE(cron.runNow("missing", [&](Outcome) { called = true; }));
  std::optional<Outcome> manual;
  EXPECT_TRUE(cron.runNow("never", [&](Outcome o) { manual = std::move(o); }));
  ASSERT_TRUE(quor::testing::runUntil(*loop, [&] { return manual.has_value(); }, 3000));
  EXPECT_EQ(manual->kind, Outcome::Ok);
  EXPECT_FALSE(called);
  EXPECT_GT(rules->rules[1].lastRunMs, 0);
}

}  // namespace
}  // namespace quor::script
