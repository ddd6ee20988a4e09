#include "script/script_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"

namespace quor::script {
namespace {

namespace fs = std::filesystem;

class ScriptRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quor-rules-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
    write("a.js", "$done({})");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  Rules fresh() {
    Rules r;
    r.cacheDir = (dir_ / "cache").string();
    return r;
  }
  fs::path dir_;
};

TEST_F(ScriptRulesTest, LineGrammarTable) {
  const std::string expected =
      "expected '<name> = type=\xE2\x80\xA6, pattern=\xE2\x80\xA6, script-path=\xE2\x80\xA6'";
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", expected},
      {"no equals sign", expected},
      {" = type=cron", "empty script name"},
      {"s = pattern=x, script-path=a.js", "missing type"},
      {"s = type=websocket, pattern=x, script-path=a.js",
       "unsupported type 'websocket' (supported: http-request, http-response, cron)"},
      {"s = type=http-request, script-path=a.js", "missing pattern"},
      {"s = type=http-request, pattern=(, script-path=a.js", "invalid pattern"},
      {"s = type=http-request, pattern=x", "missing script-path"},
      {"s = type=cron, script-path=a.js", "missing cronexp"},
      {"s = type=cron, cronexp=* * *, script-path=a.js",
       "cronexp needs 5 fields (min hour day month weekday) or 6 (with seconds first)"},
      {"s = type=cron, cronexp=61 * * * *, script-path=a.js", "invalid cronexp '61 * * * *'"},
      {"s = type=http-request, pattern=x, script-path=a.js, timeout=0", "invalid timeout"},
      {"s = type=http-request, pattern=x, script-path=a.js, timeout=-1", "invalid timeout"},
      {"s = type=http-request, pattern=x, script-path=a.js, timeout=5s", "invalid timeout"},
      {"s = type=http-request, pattern=x, script-path=a.js, timeout=", "invalid timeout"},
      {"s = type=http-request, pattern=x, script-path=a.js, timeout=4294967296", "invalid timeout"},
      {"s = type=http-request, pattern=x, script-path=a.js, max-size=0", "invalid max-size"},
      {"s = type=http-request, pattern=x, script-path=a.js, max-size=99999999999999999999", "invalid max-size"},
      {"s = type=http-request, pattern=x, script-path=a.js, script-update-interval=4294967296",
       "invalid script-update-interval"},
      {"s = type=http-request, pattern=x, script-path=missing.js", "cannot read script-path"},
      {"s = type=http-request, pattern=x, script-path=a.js, script-sha256=abc", "invalid script-sha256"},
      {"s = type=http-request, pattern=x, script-path=a.js, unknown-key=1", ""},
  };
  for (const auto& c : cases) {
    Rules rules = fresh();
    std::string err;
    bool ok = rules.add(c.line, dir_.string(), err);
    EXPECT_EQ(ok, c.error.empty()) << c.line;
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error) << c.line;
      EXPECT_TRUE(rules.rules.empty());
    }
  }
}

TEST_F(ScriptRulesTest, KeysValuesAndDefaults) {
  Rules rules = fresh();
  std::string err;
  ASSERT_TRUE(rules.add("  Rw  = TYPE=HTTP-Response, Pattern=^https://Example\\.com/, script-path=a.js, "
                        "requires-body=1, debug=TRUE, binary-body-mode=yes, max-size=20000000, timeout=30, "
                        "argument=\"a,b=c\"",
                        dir_.string(), err))
      << err;
  const Rule& r = rules.rules[0];
  EXPECT_EQ(r.name, "Rw");
  EXPECT_EQ(r.type, HttpResponse);
  EXPECT_EQ(r.pattern, "^https://Example\\.com/");
  EXPECT_TRUE(r.requiresBody);
  EXPECT_FALSE(r.debug);
  EXPECT_FALSE(r.binaryBodyMode);
  EXPECT_EQ(r.maxSize, 10485760u);
  EXPECT_EQ(r.timeoutMs, 30000u);
  EXPECT_EQ(r.argument, "a,b=c");
  EXPECT_EQ(r.source, "$done({})");
  EXPECT_EQ(rules.responseCount, 1u);

  ASSERT_TRUE(rules.add("c1 = type=cron, cron=*/5 * * * *, script-path=a.js, requires-body=true", dir_.string(), err));
  ASSERT_TRUE(rules.add("c2 = type=cron, cronexp=0 * * * * *, script-path=a.js, timeout=5", dir_.string(), err));
  EXPECT_EQ(rules.rules[1].timeoutMs, 60000u);
  EXPECT_FALSE(rules.rules[1].requiresBody);
  EXPECT_TRUE(rules.rules[1].cron.has_value());
  EXPECT_EQ(rules.rules[2].timeoutMs, 5000u);
  EXPECT_EQ(rules.rules[0].updateInterval, 86400u);
  EXPECT_FALSE(rules.add("c1 = type=cron, cron=* * * * *, script-path=a.js", dir_.string(), err));
  EXPECT_EQ(err, "duplicate script name");
  EXPECT_EQ(rules.cronCount, 2u);
}

TEST_F(ScriptRulesTest, OversizedTimeoutIsCappedWithAWarningNotWrapped) {
  test::LogCapture logs;
  Rules rules = fresh();
  std::string err;
  ASSERT_TRUE(rules.add("s = type=http-request, pattern=x, script-path=a.js, timeout=4294968", dir_.string(), err));
  EXPECT_EQ(rules.rules[0].timeoutMs, 4294967000u);
  EXPECT_TRUE(logs.has("timeout 4294968 s is too large, capped at 4294967 s"));
  ASSERT_TRUE(rules.add("t = type=http-request, pattern=x, script-path=a.js, timeout=4294967295", dir_.string(), err));
  EXPECT_EQ(rules.rules[1].timeoutMs, 4294967000u);
  ASSERT_TRUE(rules.add("u = type=http-request, pattern=x, script-path=a.js, script-update-interval=4294967295",
                        dir_.string(), err));
  EXPECT_EQ(rules.rules[2].updateInterval, 4294967295u);
}

TEST_F(ScriptRulesTest, MatchSearchesFirstRuleOfTheType) {
  Rules rules = fresh();
  std::string err;
  ASSERT_TRUE(rules.add("a = type=http-request, pattern=example, script-path=a.js", dir_.string(), err));
  ASSERT_TRUE(rules.add("b = type=http-request, pattern=^https://www\\.example\\.com/x$, script-path=a.js",
                        dir_.string(), err));
  ASSERT_TRUE(rules.add("c = type=http-response, pattern=(?i)EXAMPLE, script-path=a.js", dir_.string(), err));
  ASSERT_TRUE(rules.add("d = type=cron, cronexp=* * * * *, script-path=a.js", dir_.string(), err));
  EXPECT_EQ(rules.match("https://www.example.com/x", HttpRequest)->name, "a");
  EXPECT_EQ(rules.match("https://www.example.com/x", HttpResponse)->name, "c");
  EXPECT_EQ(rules.match("https://www.other.com/", HttpRequest), nullptr);
  EXPECT_EQ(rules.match("https://www.example.com/", Cron), nullptr);
  EXPECT_EQ(rules.findByName("d")->type, Cron);
  EXPECT_EQ(rules.findByName("D"), nullptr);
  EXPECT_STREQ(ruleTypeName(0), "http-request");
  EXPECT_STREQ(ruleTypeName(1), "http-response");
  EXPECT_STREQ(ruleTypeName(2), "cron");
  EXPECT_STREQ(ruleTypeName(9), "http-request");
}

TEST_F(ScriptRulesTest, RemoteScriptsAndCacheNames) {
  const std::string url = "https://h.test/p/get-data?x=1#f";
  const std::string name = remoteCacheFile("/c", url);
  EXPECT_EQ(name.substr(0, 3), "/c/");
  EXPECT_EQ(name.size(), 3 + 16 + 1 + std::string("get-data.js").size());
  EXPECT_EQ(name.substr(19), "-get-data.js");
  EXPECT_EQ(remoteCacheFile("/c", "https://h.test/dir/").substr(19), "-.js");
  EXPECT_EQ(remoteCacheFile("/c", "https://h.test/" + std::string(60, 'a')).substr(19),
            "-" + std::string(48, 'a') + ".js");
  EXPECT_EQ(remoteCacheFile("/c", "https://h.test/x.js").substr(19), "-x.js");

  Rules rules = fresh();
  std::string err;
  EXPECT_FALSE(rules.add("r1 = type=cron, cronexp=* * * * *, script-path=" + url + ", script-update-interval=86400",
                         dir_.string(), err));
  EXPECT_EQ(err, kNotDownloadedYet);
  EXPECT_FALSE(rules.add("r2 = type=cron, cronexp=* * * * *, script-path=" + url + ", script-update-interval=600",
                         dir_.string(), err));
  ASSERT_EQ(rules.remotes.size(), 1u);
  EXPECT_EQ(rules.remotes[0].name, "r1");
  EXPECT_EQ(rules.remotes[0].updateInterval, 600u);
  EXPECT_FALSE(rules.remotes[0].cached);
  EXPECT_EQ(rules.pending.size(), 2u);

  // Once cached, the rule loads from the cache file.
  std::ofstream(rules.remotes[0].cacheFile, std::ios::binary) << "cached()";
  Rules again = fresh();
  ASSERT_TRUE(again.add("r1 = type=cron, cronexp=* * * * *, script-path=" + url, dir_.string(), err)) << err;
  EXPECT_EQ(again.rules[0].source, "cached()");
  EXPECT_EQ(again.rules[0].remoteUrl, url);
  EXPECT_TRUE(again.remotes[0].cached);

  Rules noCache;
  EXPECT_FALSE(noCache.add("r = type=cron, cronexp=* * * * *, script-path=HTTPS://h.test/a.js", dir_.string(), err));
  EXPECT_EQ(err, "remote script-path needs a state directory");
}

TEST_F(ScriptRulesTest, PlainHttpRemoteIsWarnedWithItsQueryRedacted) {
  test::LogCapture logs;
  Rules rules = fresh();
  std::string err;
  rules.add("r = type=cron, cronexp=* * * * *, script-path=http://h.test/a.js?token=s3cret", dir_.string(), err);
  EXPECT_TRUE(logs.has("fetched over plain http"));
  EXPECT_FALSE(logs.has("s3cret"));
}

TEST_F(ScriptRulesTest, ScriptFilesBomAndSizeLimit) {
  write("bom.js", "\xEF\xBB\xBFok()");
  write("exact.js", std::string(kMaxScriptFileBytes, 'x'));
  write("over.js", std::string(kMaxScriptFileBytes + 1, 'x'));
  std::string src, err;
  ASSERT_TRUE(readScriptFile((dir_ / "bom.js").string(), src, err));
  EXPECT_EQ(src, "ok()");
  ASSERT_TRUE(readScriptFile((dir_ / "exact.js").string(), src, err));
  EXPECT_EQ(src.size(), kMaxScriptFileBytes);
  EXPECT_FALSE(readScriptFile((dir_ / "over.js").string(), src, err));
  EXPECT_EQ(err, "script file too large");
  // A FIFO would hold the reader in open until a writer came.
  const std::string fifo = (dir_ / "pipe.js").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readScriptFile(fifo, src, err));
  EXPECT_EQ(err, "script-path is not a regular file");
}

}  // namespace
}  // namespace quor::script
