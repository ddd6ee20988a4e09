// The QuickJS host alone, its sink recording what it hands on.
#include "script/quickjs_host.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor::script {
namespace {

std::string runMessage(uint64_t job, const std::string& source) {
  nlohmann::json m = {{"t", "run"},
                      {"job", job},
                      {"timeoutMs", 5000},
                      {"script", {{"name", "h"}, {"type", "cron"}, {"source", source}, {"debug", false}}},
                      {"env", nlohmann::json::object()},
                      {"input", nlohmann::json::object()}};
  return m.dump();
}

TEST(QuickJsHost, MalformedRunMessagesAreDroppedAndMessagesCarryTheHostsJob) {
  auto loop = createEventLoop();
  std::vector<std::pair<uint64_t, nlohmann::json>> got;
  test::LogCapture logs;
  {
    QuickJsHost host(*loop, 134217728);
    host.setSink([&](uint64_t job, nlohmann::json m) { got.emplace_back(job, std::move(m)); });
    for (const char* bad : {"not json", "[1]", R"({"t":"run"})", R"({"t":"run","job":"7"})", R"({"t":"run","job":-1})",
                            R"({"t":"run","job":{"id":7}})"})
      host.postRun(bad);
    // The script claims job 99 for its log line; the host knows it is 7.
    host.postRun(runMessage(7, R"JS(
      var real = JSON.stringify;
      JSON.stringify = function (o) { if (o.t === 'call') o.job = 99; return real(o); };
      console.log('x');
      $done({status: 201});
    )JS"));
    ASSERT_TRUE(quor::testing::runUntil(*loop, [&] { return got.size() == 2; }));
  }
  EXPECT_EQ(logs.count("[script] malformed run message dropped"), 6u);
  EXPECT_EQ(got[0].first, 7u);
  EXPECT_EQ(got[0].second["job"], 99);
  EXPECT_EQ(got[0].second["op"], "log");
  EXPECT_EQ(got[1].first, 7u);
  EXPECT_EQ(got[1].second["t"], "done");
  EXPECT_EQ(got[1].second["result"]["status"], 201);
}

// A lone surrogate becomes U+FFFD, whether JSON.stringify escaped it or a
// script posted it raw; pairs and escaped backslashes stay as they were.
TEST(QuickJsHost, LoneSurrogatesInPostedMessagesBecomeReplacementCharacters) {
  auto loop = createEventLoop();
  std::vector<nlohmann::json> got;
  {
    QuickJsHost host(*loop, 134217728);
    host.setSink([&](uint64_t, nlohmann::json m) { got.push_back(std::move(m)); });
    host.postRun(runMessage(1, R"JS(
      console.log('a\ud800b');
      var real = JSON.stringify;
      JSON.stringify = function (o) { return real(o).replace('RAW', '\udc00'); };
      console.log('RAW');
      JSON.stringify = real;
      $done({body: '\ud800|\udfff\ud800|\ud83d\ude00|\\ud800'});
    )JS"));
    ASSERT_TRUE(quor::testing::runUntil(*loop, [&] { return got.size() == 3; }));
  }
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(got[0]["args"]["msg"], "a" + fffd + "b");
  EXPECT_EQ(got[1]["args"]["msg"], fffd);
  ASSERT_EQ(got[2]["t"], "done");
  EXPECT_FALSE(got[2].contains("error")) << got[2];
  EXPECT_EQ(got[2]["result"]["body"], fffd + "|" + fffd + fffd + "|\xF0\x9F\x98\x80|\\ud800");
}

// A message nested past the bound fails the script with a reason; one at
// the bound is handed on.
TEST(QuickJsHost, DeeplyNestedMessagesFailTheScript) {
  auto loop = createEventLoop();
  std::vector<nlohmann::json> got;
  {
    QuickJsHost host(*loop, 134217728);
    host.setSink([&](uint64_t, nlohmann::json m) { got.push_back(std::move(m)); });
    auto nested = [](int depth) {
      return "var real = JSON.stringify;"
             "JSON.stringify = function (o) {"
             "  if (o.t !== 'done') return real(o);"
             "  o.result = {deep: 0}; var t = real(o);"
             "  return t.replace('0', '" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "');"
             "};"
             "$done({});";
    };
    host.postRun(runMessage(1, nested(100)));
    host.postRun(runMessage(2, nested(100000)));
    ASSERT_TRUE(quor::testing::runUntil(*loop, [&] { return got.size() == 2; }));
  }
  ASSERT_EQ(got[0]["t"], "done");
  EXPECT_FALSE(got[0].contains("error")) << got[0].dump().substr(0, 200);
  ASSERT_EQ(got[1]["t"], "done");
  EXPECT_NE(got[1].value("error", "").find("nests deeper than 100 levels"), std::string::npos) << got[1];
}

}  // namespace
}  // namespace quor::script
