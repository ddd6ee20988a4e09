#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

// Collects what the tap delivers; removes itself when destroyed.
struct TapLines {
  std::mutex mu;
  std::vector<std::pair<LogLevel, std::string>> lines;
  TapLines() {
    setLogTap([this](LogLevel l, std::string_view text) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l, std::string(text));
    });
  }
  ~TapLines() { setLogTap({}); }
};

TEST(LogLevels, NamesAndParsing) {
  struct Case {
    const char* text;
    LogLevel want;
  } cases[] = {{"error", LogLevel::Error}, {"warn", LogLevel::Warn}, {"info", LogLevel::Info},
               {"debug", LogLevel::Debug}, {"off", LogLevel::Off},   {"warning", LogLevel::Info},
               {"Debug", LogLevel::Info},  {"ERROR", LogLevel::Info}, {"", LogLevel::Info}};
  for (auto& c : cases) EXPECT_EQ(parseLogLevel(c.text), c.want) << c.text;
  EXPECT_EQ(logLevelName(LogLevel::Error), "error");
  EXPECT_EQ(logLevelName(LogLevel::Warn), "warn");
  EXPECT_EQ(logLevelName(LogLevel::Info), "info");
  EXPECT_EQ(logLevelName(LogLevel::Debug), "debug");
  EXPECT_EQ(logLevelName(LogLevel::Off), "off");
  EXPECT_EQ(logLevelName(static_cast<LogLevel>(9)), "info");
}

TEST(Logging, ConsoleAndTapKeepTheirPatternsAcrossLevelChanges) {
  initLogging(LogLevel::Info);
  TapLines tap;
  setLogLevel(LogLevel::Debug);  // re-applies both patterns
  ::testing::internal::CaptureStdout();
  logWarn("[t] hello {}", 42);
  logDebug("[t] detail");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(console, std::regex("W \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[t\\] hello 42\n"
                                                   "D \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[t\\] detail\n")))
      << console;
  ASSERT_EQ(tap.lines.size(), 2u);
  EXPECT_EQ(tap.lines[0].first, LogLevel::Warn);
  EXPECT_TRUE(std::regex_match(tap.lines[0].second, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[t\\] hello 42")))
      << tap.lines[0].second;
  EXPECT_EQ(tap.lines[1].first, LogLevel::Debug);
  setLogLevel(LogLevel::Info);
}

TEST(Logging, LevelFiltersConsoleAndTapAlike) {
  initLogging(LogLevel::Warn);
  TapLines tap;
  ::testing::internal::CaptureStdout();
  logInfo("[t] info");
  logDebug("[t] debug");
  logError("[t] error");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("info"), std::string::npos);
  EXPECT_EQ(console.find("debug"), std::string::npos);
  EXPECT_NE(console.find("[t] error"), std::string::npos);
  ASSERT_EQ(tap.lines.size(), 1u);
  EXPECT_EQ(tap.lines[0].first, LogLevel::Error);
  EXPECT_FALSE(logEnabled(LogLevel::Info));
  EXPECT_TRUE(logEnabled(LogLevel::Warn));
  EXPECT_FALSE(logEnabled(LogLevel::Off));
  setLogLevel(LogLevel::Off);
  logError("[t] silenced");
  EXPECT_EQ(tap.lines.size(), 1u);
  setLogLevel(LogLevel::Info);
}

TEST(Logging, TapLinesLoseTrailingLineEnds) {
  initLogging(LogLevel::Info);
  TapLines tap;
  ::testing::internal::CaptureStdout();
  logInfo("[t] ends\r\n\n");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(tap.lines.size(), 1u);
  const std::string& l = tap.lines[0].second;
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ(l.substr(l.size() - 8), "[t] ends");
}

// A text argument of megabytes (a key or name from a profile) is quoted by
// its start, in log lines and collected warnings alike; other arguments and
// short texts pass whole.
TEST(Logging, HugeTextArgumentsAreCutToTheirStart) {
  initLogging(LogLevel::Info);
  const std::string huge(7u << 20, 'k');
  const std::string nearly(detail::kMaxLogArgChars, 'n');
  std::string cut = std::string(detail::kMaxLogArgChars, 'k') + "\xE2\x80\xA6";
  {
    TapLines tap;
    logWarn("[general] unknown key '{}' ignored ({})", huge, 42);
    logInfo("{} {} {}", nearly, std::string_view(huge).substr(0, detail::kMaxLogArgChars + 50), huge.c_str());
    std::lock_guard<std::mutex> g(tap.mu);
    ASSERT_EQ(tap.lines.size(), 2u);
    EXPECT_NE(tap.lines[0].second.find("[general] unknown key '" + cut + "' ignored (42)"), std::string::npos);
    EXPECT_NE(tap.lines[1].second.find(nearly + " " + cut + " " + cut), std::string::npos);
    EXPECT_LT(tap.lines[1].second.size(), 4 * detail::kMaxLogArgChars);
  }
  ConfigDiagnostics diag;
  logWarn("proxy '{}' skipped", huge);
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "proxy '" + cut + "' skipped");
}

TEST(Logging, AListenerThatLogsNeverReceivesItsOwnLines) {
  initLogging(LogLevel::Info);
  std::mutex mu;
  std::vector<std::string> got;
  setLogTap([&](LogLevel, std::string_view text) {
    {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(text);
    }
    logInfo("[tap] echo");  // would recurse without the per-thread guard
  });
  ::testing::internal::CaptureStdout();
  logInfo("[t] one");
  std::thread([] { logInfo("[t] two"); }).join();
  std::string console = ::testing::internal::GetCapturedStdout();
  setLogTap({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("[t] one"), std::string::npos);
  EXPECT_NE(got[1].find("[t] two"), std::string::npos);
  EXPECT_NE(console.find("[tap] echo"), std::string::npos);  // the console still shows them
}

TEST(Logging, CollectorTakesWarningsAndDropsInfoOnItsThreadOnly) {
  initLogging(LogLevel::Debug);
  TapLines tap;
  ::testing::internal::CaptureStdout();
  {
    ConfigDiagnostics outer;
    logWarn("config: outer {}", 1);
    {
      ConfigDiagnostics inner;
      logWarn("config: inner");
      logError("[t] broken {}", "x");
      logInfo("[t] dropped");
      logDebug("[t] dropped too");
      ASSERT_EQ(inner.entries.size(), 2u);
      EXPECT_EQ(inner.entries[0].level, LogLevel::Warn);
      EXPECT_EQ(inner.entries[0].message, "config: inner");
      EXPECT_EQ(inner.entries[1].level, LogLevel::Error);
      EXPECT_EQ(inner.entries[1].message, "[t] broken x");
      EXPECT_EQ(ConfigDiagnostics::current(), &inner);
    }
    EXPECT_EQ(ConfigDiagnostics::current(), &outer);
    logWarn("config: outer again");
    std::thread([] { logWarn("[t] other thread"); }).join();
    ASSERT_EQ(outer.entries.size(), 2u);
    EXPECT_EQ(outer.entries[0].message, "config: outer 1");
    EXPECT_EQ(outer.entries[1].message, "config: outer again");
  }
  EXPECT_EQ(ConfigDiagnostics::current(), nullptr);
  logWarn("[t] after");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("config:"), std::string::npos);
  EXPECT_EQ(console.find("dropped"), std::string::npos);
  EXPECT_NE(console.find("[t] other thread"), std::string::npos);
  EXPECT_NE(console.find("[t] after"), std::string::npos);
  ASSERT_EQ(tap.lines.size(), 2u);
  setLogLevel(LogLevel::Info);
}

TEST(LoggingDeathTest, TerminateHandlerNamesTheEscapingException) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto escape = [](void (*thrower)()) {
    dup2(2, 1);  // the console sink writes to standard output
    initLogging(LogLevel::Info);
    std::thread(thrower).join();
  };
  EXPECT_DEATH(escape([] { throw 42; }), "E \\S+ fatal: uncaught non-std exception, terminating");
  EXPECT_DEATH(escape([] { throw std::runtime_error("kaput"); }),
               "E \\S+ fatal: uncaught exception, terminating: kaput");
}

}  // namespace
}  // namespace quor
